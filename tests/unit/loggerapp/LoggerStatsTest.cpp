// The statistics text and the status line: what the front and the Router counted, and what the backends add.
#include <string>

#include <gtest/gtest.h>

#include "front/FrontCounters.h"
#include "loggerapp/LoggerStats.h"

namespace {

using orvvpp::front::FrontCounters;
using orvvpp::front::Response;
using orvvpp::loggerapp::LoggerStats;
using orvvpp::loggerapp::RouteCounts;

// Sets a few front counters, plus one success and one TIMEOUT failure for a command, then checks
// that each shows up as a line of the Prometheus text.
TEST(LoggerStats, PrometheusTextCarriesEveryCount) {
    FrontCounters front;
    front.connections = 3;
    front.refusedBusy = 2;
    front.succeeded = 5;
    front.failed = 1;
    RouteCounts routes;
    routes.count("ReadFromEchonetDevice", Response::success());
    routes.count("ReadFromEchonetDevice", Response::failure("TIMEOUT"));
    LoggerStats stats(front, routes);
    // An added source appends its own lines to the text as it is built.
    stats.addSource([](std::string& text) { text += "vpplogger_devices 4\n"; });
    const std::string text = stats.prometheusText();
    for (const char* line : {"# TYPE vpplogger_connections_total counter\n", "vpplogger_connections_total 3\n",
                             "vpplogger_refusals_total{reason=\"busy\"} 2\n",
                             "vpplogger_requests_total{command=\"ReadFromEchonetDevice\",outcome=\"success\"} 1\n",
                             "vpplogger_requests_total{command=\"ReadFromEchonetDevice\",outcome=\"failure\"} 1\n",
                             "vpplogger_failures_total{command=\"ReadFromEchonetDevice\",code=\"TIMEOUT\"} 1\n",
                             "vpplogger_devices 4\n"}) {
        // Each line is searched as a substring, so line order is not tested; on failure the whole
        // text is printed.
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

TEST(LoggerStats, StatusLineCountsRefusalsAsFailures) {
    FrontCounters front;
    front.succeeded = 5;
    front.failed = 1;
    front.refusedLarge = 2;
    RouteCounts routes;
    LoggerStats stats(front, routes);
    // Served is succeeded plus failed, 5 + 1 = 6; failures adds the refusals, 1 + 2 = 3.
    EXPECT_EQ(stats.statusLine(), "6 requests served, 3 failures");
    stats.addStatusSource([] { return std::string("4 devices known"); });
    // A status source that gives an empty string adds nothing, not even a separator. Source texts
    // come before the request counts.
    stats.addStatusSource([] { return std::string(); });
    EXPECT_EQ(stats.statusLine(), "4 devices known, 6 requests served, 3 failures");
}

}  // namespace
