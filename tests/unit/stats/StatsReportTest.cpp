// The report's forms (JSON, Prometheus text, log line) and the test for a failed result.
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <picojson.h>

#include "stats/StatsCounters.h"
#include "stats/StatsReport.h"

using orvvpp::stats::StatsCounters;
using orvvpp::stats::StatsReport;

namespace {

// Only some figures are set. Everything left at its default appears as 0 in the forms below, for
// example refused, losses and busy workers.
StatsReport exampleReport() {
    StatsReport r;
    r.totals.received = 7;
    r.totals.failed = 1;
    r.totals.results = 7;
    r.totals.loggerRequests = 6;
    r.logger.count = 6;
    r.logger.maxMs = 2.1;
    r.logger.p50Ms = 0.4;
    r.logger.p99Ms = 1.9;
    r.connects = 1;
    r.broker = "tcp://127.0.0.1:1883";
    r.rssKib = 14800;
    r.timestamp = "2026-12-13T10:00:00.000000Z";
    r.uptime = 120;
    r.version = "0.1.0";
    r.workersMax = 32;
    return r;
}

}  // namespace

TEST(StatsReportTest, JsonIsCompactWithKeysInByteOrder) {
    StatsReport r = exampleReport();
    // Keys are sorted by bytes at every level, with no whitespace, and "malformed" is left out
    // while it is zero.
    EXPECT_EQ(r.toJson(),
              R"({"commands":{"failed":1,"received":7,"refused":0},"link":{"broker":"tcp://127.0.0.1:1883",)"
              R"("connects":1,"losses":0,"selftest_failures":0},)"
              R"("logger":{"errors":0,"max_ms":2.1,"p50_ms":0.4,"p99_ms":1.9,"requests":6,)"
              R"("timeouts":0},"outbox":{"dropped":0,"refused":0},"periodic":0,"results":7,"rss_kib":14800,)"
              R"("timestamp":"2026-12-13T10:00:00.000000Z","uptime":120,"version":"0.1.0","waiting":0,)"
              R"("workers":{"busy":0,"max":32}})");

    // "malformed" joins the others when there was one; a broker text is JSON-escaped; times
    // are rounded to the microsecond.
    r.totals.malformed = 2;
    r.broker = "tcp://a\"b\n";
    r.logger.maxMs = 1.23456;
    picojson::value parsed;
    // picojson::parse returns an empty string when the text parses.
    ASSERT_EQ(picojson::parse(parsed, r.toJson()), "");
    const auto& commands = parsed.get("commands").get<picojson::object>();
    EXPECT_EQ(commands.at("malformed").get<double>(), 2);
    EXPECT_EQ(parsed.get("link").get("broker").get<std::string>(), "tcp://a\"b\n");
    // 1.23456 ms rounded to the microsecond is 1.235.
    EXPECT_NE(r.toJson().find(R"("max_ms":1.235,)"), std::string::npos) << r.toJson();
}

// With the store on, its figures join in byte order, and what it gave up counts as dropped.
TEST(StatsReportTest, StoreFiguresJoinOnlyWhileTheStoreIsOn) {
    StatsReport r = exampleReport();
    r.dropped = 2;
    r.store.bytes = 4096;
    r.store.results = 3;
    r.store.commands = 1;
    r.store.errors = 0;
    r.store.dropped = 5;
    r.storeOn = true;
    // With the store on, outbox "dropped" adds the store's 5 to the report's 2, giving 7. The
    // store's own object leaves dropped out and sits between "rss_kib" and "timestamp".
    EXPECT_NE(r.toJson().find(R"("outbox":{"dropped":7,"refused":0},)"), std::string::npos) << r.toJson();
    EXPECT_NE(r.toJson().find(R"("rss_kib":14800,"store":{"bytes":4096,"commands":1,"errors":0,"results":3},)"
                              R"("timestamp")"),
              std::string::npos)
        << r.toJson();
    // The store's results count is a gauge and carries no _total; its errors are a counter and do.
    EXPECT_NE(r.toPrometheus().find("vppcmd_store_results 3\n"), std::string::npos);
    EXPECT_NE(r.toPrometheus().find("vppcmd_store_errors_total 0\n"), std::string::npos);
    EXPECT_NE(r.toLogLine().find(" store_bytes=4096 store_results=3"), std::string::npos) << r.toLogLine();
    // Turning the store off must remove its figures from the JSON and the Prometheus text alike.
    r.storeOn = false;
    EXPECT_EQ(r.toJson().find("store"), std::string::npos);
    EXPECT_EQ(r.toPrometheus().find("vppcmd_store_"), std::string::npos);
}

// Each sample has its HELP and TYPE lines, counters end in _total and gauges do not, and the
// values are those of the JSON.
TEST(StatsReportTest, PrometheusTextHasOneTypedSamplePerFigure) {
    StatsReport r = exampleReport();
    r.totals.refused = 3;
    r.waiting = 4;
    // A quote and a backslash in the broker test the escaping of the label value.
    r.broker = "tcp://x\"y\\z";
    std::istringstream text(r.toPrometheus());
    const std::regex help(R"(# HELP (vppcmd_[a-z0-9_]+) .+)");
    const std::regex type(R"(# TYPE (vppcmd_[a-z0-9_]+) (counter|gauge))");
    // A sample has at most one label, whose value may hold backslash escapes. Its value is digits
    // and dots only.
    const std::regex sample(R"((vppcmd_[a-z0-9_]+)(\{[a-z]+="(?:[^"\\]|\\.)*"\})? ([0-9.]+))");
    std::map<std::string, std::string> types;
    std::map<std::string, std::string> values;
    std::string line;
    std::string helped;
    // Each TYPE must follow the HELP line of the same name, and every other line must be a sample
    // whose TYPE came earlier. A blank line therefore fails the sample match.
    while (std::getline(text, line)) {
        std::smatch m;
        if (std::regex_match(line, m, help)) {
            helped = m[1];
        } else if (std::regex_match(line, m, type)) {
            ASSERT_EQ(m[1], helped) << line;
            types[m[1]] = m[2];
        } else {
            ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
            ASSERT_EQ(types.count(m[1]), 1u) << "no TYPE before " << line;
            values[m[1]] = m[3];
        }
    }
    for (const auto& [name, kind] : types) {
        // A name ends in _total exactly when its TYPE is counter.
        const bool total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
        EXPECT_EQ(total, kind == "counter") << name;
    }
    EXPECT_EQ(values["vppcmd_commands_received_total"], "7");
    EXPECT_EQ(values["vppcmd_commands_refused_total"], "3");
    EXPECT_EQ(values["vppcmd_commands_failed_total"], "1");
    EXPECT_EQ(values["vppcmd_results_total"], "7");
    EXPECT_EQ(values["vppcmd_logger_requests_total"], "6");
    EXPECT_EQ(values["vppcmd_logger_max_ms"], "2.1");
    EXPECT_EQ(values["vppcmd_waiting"], "4");
    EXPECT_EQ(values["vppcmd_workers_max"], "32");
    // In the label value, the quote and the backslash each get a backslash before them.
    EXPECT_NE(r.toPrometheus().find(R"(vppcmd_link_broker_info{broker="tcp://x\"y\\z"} 1)"), std::string::npos);
}

TEST(StatsReportTest, LogLineNamesEveryFigure) {
    const std::string line = exampleReport().toLogLine();
    // Each pair includes its trailing space, so none of these figures may be the last one on the
    // line.
    for (const char* pair : {"received=7 ", "failed=1 ", "results=7 ", "waiting=0 ", "logger_requests=6 ",
                             "logger_p50_ms=0.4 ", "logger_max_ms=2.1 ", "broker=tcp://127.0.0.1:1883 "}) {
        EXPECT_NE(line.find(pair), std::string::npos) << pair << " in " << line;
    }
}

TEST(StatsCountersTest, FailedResultIsOneWithAStatusOtherThanSuccess) {
    struct Case {
        const char* text;
        bool failed;
    };
    for (const Case& c : {
             // A result fails when any entry's status is not exactly SUCCESS, including an empty
             // status or SUCCESSFUL. A status word inside another field's text does not count, and
             // a message with no values at all is not a failure.
             Case{R"({"timestamp":"t","values":[{"number":1,"status":"SUCCESS"}],"trace_id":"a"})", false},
             Case{R"({"timestamp":"t","values":[{"number":1,"status":"FAILURE"}],"trace_id":"a"})", true},
             // No reply from the logger leaves the status empty.
             Case{R"({"values":[{"status":""}]})", true},
             Case{R"({"values":[{"status":"SUCCESS"},{"status":"FAILURE"}]})", true},
             Case{R"({"values":[{"status":"SUCCESSFUL"}]})", true},
             // A text that merely mentions the word, and a hello without any status.
             Case{R"({"values":[{"data":"\"status\":FAILURE","status":"SUCCESS"}]})", false},
             Case{R"({"hello":{"version":"1"}})", false},
         }) {
        EXPECT_EQ(StatsCounters::isFailedResult(c.text), c.failed) << c.text;
    }
}

TEST(StatsCountersTest, RefusalCountsAsReceivedOnlyForACommand) {
    // The flag tells a command (true) from a malformed message (false). Only the refused command
    // counts as received, while both false calls count as malformed. Each logger outcome counts as
    // a request, and only Error and Timeout add to their own counts.
    StatsCounters counters;
    counters.messageTaken(true);
    counters.messageTaken(false);
    counters.messageRefused(true);
    counters.messageRefused(false);
    counters.resultPublished(R"({"values":[{"status":"FAILURE"}]})");
    counters.loggerRequest(StatsCounters::LoggerOutcome::Timeout, std::chrono::microseconds(10));
    counters.loggerRequest(StatsCounters::LoggerOutcome::Error, std::chrono::microseconds(10));
    counters.loggerRequest(StatsCounters::LoggerOutcome::Answered, std::chrono::microseconds(10));
    const auto t = counters.totals();
    EXPECT_EQ(t.received, 2u);
    EXPECT_EQ(t.refused, 1u);
    EXPECT_EQ(t.malformed, 2u);
    EXPECT_EQ(t.results, 1u);
    EXPECT_EQ(t.failed, 1u);
    EXPECT_EQ(t.loggerRequests, 3u);
    EXPECT_EQ(t.loggerErrors, 1u);
    EXPECT_EQ(t.loggerTimeouts, 1u);
}
