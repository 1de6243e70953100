// Settings: defaults, the JSON file's type rules, the group file and the generator programs.
#include <pthread.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "data/SettingData.h"

using orvvpp::data::SettingData;
using vppcmd_test::TempDir;

namespace {

// Settings whose generators are harmless, so no gateway program is needed.
std::string quiet(const std::string& sections = "") {
    // The shell's true command exits 0 with no output, so both generators run but yield no text.
    std::string json = R"({"cmd_substrate_code":"true","cmd_ssid_generater":"true")";
    // An empty argument leaves only the two generator keys.
    if (!sections.empty()) {
        json += "," + sections;
    }
    return json + "}";
}

class SettingDataTest : public ::testing::Test {
protected:
    // Drops the singleton after each test, so the next test starts without an instance.
    void TearDown() override { SettingData::deleteInstance(); }
    // Writes the settings through the support helper and returns the resulting singleton; tests
    // call it several times within one test to load new texts.
    SettingData& load(const std::string& json) {
        vppcmd_test::useSettings(dir, json);
        return *SettingData::getInstance();
    }
    // Scratch directory for settings, group files and scripts.
    TempDir dir;
};

// Compares every row of the key table with its default text, then checks two derived values: the
// log path, and the group name when no group file is read.
void expectDefaults(const SettingData& s) {
    for (std::size_t i = 0; i < orvvpp::data::settingKeyCount(); ++i) {
        const auto& key = orvvpp::data::settingKeys()[i];
        EXPECT_EQ(s.valueText(key), orvvpp::data::defaultText(key)) << orvvpp::data::qualifiedName(key);
    }
    EXPECT_EQ(s.getLogFilePath(), "/var/local/orvlog/dez.log");
    EXPECT_EQ(s.getGroupName(), "all");
}

}  // namespace

// The file's problem is kept for start-up to report (with a log, and on stderr); the
// singleton itself writes nothing.
TEST_F(SettingDataTest, MissingFileKeepsDefaultsAndKeepsWhy) {
    // A path inside the scratch directory that is never written.
    const std::string path = dir.path() + "/absent.conf";
    // Stderr is captured around creation to prove that the singleton prints nothing itself.
    testing::internal::CaptureStderr();
    SettingData::createInstance(path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find(path), std::string::npos) << err;
    const auto& s = *SettingData::getInstance();
    EXPECT_EQ(s.getFileResult(), SettingData::FILE_CANNOT_OPEN);
    // The kept error is the system's text for the failed open, here the one for a missing file.
    EXPECT_EQ(s.getFileError(), "No such file or directory");
    EXPECT_EQ(s.getSettingFilePath(), path);
    expectDefaults(s);
    EXPECT_EQ(s.text(orvvpp::data::keys::cmd_substrate_code), "/usr/local/bin/substratecode-generator");
}

// Documents that are rejected or have the wrong shape. 1e400 overflows a double and counts as not
// JSON, and a top-level array is not an object. Sections of the wrong type, or empty sections,
// still give FILE_READ with every default in place.
TEST_F(SettingDataTest, BadDocumentsKeepDefaults) {
    struct Case {
        const char* text;
        SettingData::FileResult result;
    };
    const Case cases[] = {
        {"{ not json", SettingData::FILE_NOT_JSON},
        {R"({"a": 1e400})", SettingData::FILE_NOT_JSON},
        {"[1, 2, 3]", SettingData::FILE_NOT_OBJECT},
        {R"({"mqtt":[],"hello":"x","log":5,"exec_param":null})", SettingData::FILE_READ},
        {R"({"mqtt":{},"hello":{},"exec_param":{},"http_conn":{},"logger_http":{},)"
         R"("return_param":{},"log":{},"debug":{},"classcode_param":{}})",
         SettingData::FILE_READ},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto& s = load(c.text);
        EXPECT_EQ(s.getFileResult(), c.result);
        // An error text exists exactly when the result is not FILE_READ.
        EXPECT_EQ(s.getFileError().empty(), c.result == SettingData::FILE_READ) << s.getFileError();
        expectDefaults(s);
    }
}

// One policy for every row: a value of the wrong type or outside the row's range gives the
// default and one entry naming key, value and default; a value at each edge is taken.
TEST_F(SettingDataTest, EveryRowReplacesABadValueByItsDefault) {
    using orvvpp::data::KeyType;
    // Walks every row of the key table, so a new row is covered without changing this test.
    for (std::size_t i = 0; i < orvvpp::data::settingKeyCount(); ++i) {
        const auto& key = orvvpp::data::settingKeys()[i];
        SCOPED_TRACE(orvvpp::data::qualifiedName(key));
        // A file with `value` at the key's place.
        auto fileWith = [&key](const std::string& value) {
            const std::string pair = "\"" + std::string(key.name) + "\":" + value;
            return key.section[0] == '\0' ? "{" + pair + "}" : "{\"" + std::string(key.section) + "\":{" + pair + "}}";
        };
        auto valueOf = [&key](const SettingData& s) { return s.valueText(key); };
        // The type mismatch is always tried: a number for a text row, or the string "17" for
        // number and boolean rows. Each comes with the exact start of its reason.
        std::vector<std::pair<std::string, std::string>> bad;  // value, start of the reason
        bad.emplace_back(key.type == KeyType::Text ? "17" : "\"17\"",
                         key.type == KeyType::Text ? "expected a string, found a number 17"
                                                   : "expected " + std::string(key.type == KeyType::Number
                                                                                   ? "a number"
                                                                                   : "true or false") +
                                                         ", found a string \"17\"");
        // Out-of-range values are tried only where a row has a bound tighter than int32. Computing
        // in 64 bits keeps min-1 and max+1 exact; for example, a minimum of 1 gives the text "0".
        if (key.type == KeyType::Number && key.min != INT32_MIN) {
            bad.emplace_back(std::to_string(int64_t{key.min} - 1), "must be ");
        }
        if (key.type == KeyType::Number && key.max != INT32_MAX) {
            bad.emplace_back(std::to_string(int64_t{key.max} + 1), "must be ");
        }
        for (const auto& [value, reason] : bad) {
            SCOPED_TRACE(value);
            const auto s = SettingData::readForCheck(dir.write("dez.conf", fileWith(value)));
            EXPECT_EQ(valueOf(*s), orvvpp::data::defaultText(key));
            ASSERT_EQ(s->getIgnoredSettings().size(), 1u);
            const auto& named = s->getIgnoredSettings()[0];
            EXPECT_EQ(named.key, orvvpp::data::qualifiedName(key));
            // rfind with position 0 is a starts-with test: the reason must begin with the expected
            // text.
            EXPECT_EQ(named.reason.rfind(reason, 0), 0u) << named.reason;
            if (reason == "must be ") {
                // A range reason must end by quoting the value found, for example "must be from 1
                // to 1024, found 1025".
                EXPECT_NE(named.reason.find(", found " + value), std::string::npos) << named.reason;
            }
            EXPECT_NE(named.defaultUsed, "");
        }
        // Both bounds of each number row must be taken as they are, with no ignored entry.
        if (key.type == KeyType::Number) {
            for (const int32_t edge : {key.min, key.max}) {
                const auto s = SettingData::readForCheck(dir.write("dez.conf", fileWith(std::to_string(edge))));
                EXPECT_EQ(s->number(orvvpp::data::NumberKey{key.row}), edge);
                EXPECT_TRUE(s->getIgnoredSettings().empty());
            }
        }
    }
}

// The ignored entries are compared in order, and the expected order differs from the order of the
// keys in the file. Worked: max_workers 1025 is one past 1024 and falls back to 32, and
// store.max_bytes 1024 is below 1048576 and falls back to 67108864.
TEST_F(SettingDataTest, RangeMessagesNameTheRangeTheValueAndTheDefault) {
    const auto s = SettingData::readForCheck(dir.write(
        "dez.conf", R"({"execute_wait_interval":0,"log":{"log_level":9,"log_dir":""},"mqtt":{"platform":true},)"
                    R"("exec_param":{"max_workers":1025},"store":{"sync":"fast","max_bytes":1024}})"));
    using Named = std::vector<std::vector<std::string>>;
    Named got;
    for (const auto& i : s->getIgnoredSettings()) {
        got.push_back({i.key, i.reason, i.defaultUsed});
    }
    EXPECT_EQ(got, (Named{{"execute_wait_interval", "must be at least 1, found 0", "1000"},
                          {"mqtt.platform", "expected a string, found a boolean true", "\"tarolink\""},
                          {"exec_param.max_workers", "must be from 1 to 1024, found 1025", "32"},
                          {"log.log_level", "must be from 0 to 6, found 9", "2"},
                          {"store.sync", "must be full or normal, found a string \"fast\"", "\"full\""},
                          {"store.max_bytes", "must be at least 1048576, found 1024", "67108864"}}));
    EXPECT_EQ(s->number(orvvpp::data::keys::execute_wait_interval), 1000);
    EXPECT_EQ(s->number(orvvpp::data::keys::log_level), 2);
    // An empty log_dir is accepted and stored as it is.
    EXPECT_EQ(s->text(orvvpp::data::keys::log_dir), "");
}

// Opening a directory as the settings file fails with the system's text for a directory.
TEST_F(SettingDataTest, DirectoryAsSettingsFileIsNamedAsSuch) {
    const auto s = SettingData::readForCheck(dir.path());
    EXPECT_EQ(s->getFileResult(), SettingData::FILE_CANNOT_OPEN);
    EXPECT_EQ(s->getFileError(), "Is a directory");
    expectDefaults(*s);
}

// The text entry reads only the settings text: no group file, no generators, no singleton.
TEST_F(SettingDataTest, SettingTextIsReadLikeTheFile) {
    // The group file exists, yet the text entry must not read it, so the group stays at its
    // default.
    const std::string group = dir.write("group", "dez_group=east\n");
    int result = -1;
    auto s = SettingData::fromSettingText(R"({"cmd_substrate_code":"echo CODE","execute_wait_interval":250,
      "mqtt":{"platform":"tarolink","file_group":")" + group + R"("},"log":{"log_level":"1"}})",
                                          result);
    // 0 reports that the text was read.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(s->number(orvvpp::data::keys::execute_wait_interval), 250);
    EXPECT_EQ(s->text(orvvpp::data::keys::cmd_substrate_code), "echo CODE");
    EXPECT_EQ(s->text(orvvpp::data::keys::file_group), group);
    // "1" is a string given for a number row, so the default 2 stays.
    EXPECT_EQ(s->number(orvvpp::data::keys::log_level), 2);
    // No generator runs from the text entry, so the substrate code and SSID stay empty even though
    // a command is set.
    EXPECT_EQ(s->getSubstrateCode(), "");
    EXPECT_EQ(s->getSsid(), "");
    EXPECT_EQ(s->getGroupName(), "all");
    EXPECT_EQ(SettingData::getInstance(), nullptr);

    testing::internal::CaptureStderr();
    // Unlike readForCheck, the text entry writes to stderr when the text is not JSON; it returns
    // result 2 with every default in place.
    s = SettingData::fromSettingText("{ not json", result);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(result, 2);
    expectDefaults(*s);
}

// Sets a non-default value for every key of the table and reads each one back through its typed
// getter.
TEST_F(SettingDataTest, EveryKeyIsRead) {
    auto& s = load(R"({"cmd_substrate_code":"true","cmd_ssid_generater":"true","execute_wait_interval":250,
      "mqtt":{"platform":"stonewake","file_group":"/nowhere/group"},
      "hello":{"ack_timeout":3000,"systemsetting_xml":"/x.xml","setting_wait":10,"appver":"vpp-if"},
      "exec_param":{"num_concurrent_exec":2,"exec_retry_num":4,"exec_retry_wait_interval":50,
        "wake_on_message":true,"max_workers":8,"max_waiting":500,
        "max_waiting_bytes":4096,"max_command_bytes":1024},
      "http_conn":{"retry_num":0,"retry_interval":7,"timeout":30000,"connect_timeout":5000},
      "logger_http":{"logger_url":"http://127.0.0.1:9/","keep_alive":true},
      "return_param":{"countup_number":true},
      "log":{"log_dir":"/tmp/l","log_file":"d.log","log_max_bytes":2048,"log_counts":2,"log_level":0},
      "debug":{"output_stdout":1,"response_with_orgmsg":1},
      "classcode_param":{"pcs":"A","meter":"B","battery":"C"},
      "stats":{"topic":"fleet/gw1/stats","interval":5,"file":"/tmp/l/vppcmd.prom"}})");
    EXPECT_EQ(s.text(orvvpp::data::keys::cmd_substrate_code), "true");
    EXPECT_EQ(s.text(orvvpp::data::keys::cmd_ssid_generater), "true");
    EXPECT_EQ(s.number(orvvpp::data::keys::execute_wait_interval), 250);
    EXPECT_EQ(s.getPlatform(), "stonewake");
    EXPECT_EQ(s.text(orvvpp::data::keys::file_group), "/nowhere/group");
    EXPECT_EQ(s.number(orvvpp::data::keys::ack_timeout), 3000);
    EXPECT_EQ(s.text(orvvpp::data::keys::systemsetting_xml), "/x.xml");
    EXPECT_EQ(s.number(orvvpp::data::keys::setting_wait), 10);
    EXPECT_EQ(s.text(orvvpp::data::keys::appver), "vpp-if");
    EXPECT_EQ(s.number(orvvpp::data::keys::num_concurrent_exec), 2);
    EXPECT_EQ(s.number(orvvpp::data::keys::exec_retry_num), 4);
    EXPECT_EQ(s.number(orvvpp::data::keys::exec_retry_wait_interval), 50);
    EXPECT_EQ(s.number(orvvpp::data::keys::max_workers), 8);
    EXPECT_EQ(s.number(orvvpp::data::keys::max_waiting), 500);
    EXPECT_EQ(s.number(orvvpp::data::keys::max_waiting_bytes), 4096);
    EXPECT_EQ(s.number(orvvpp::data::keys::max_command_bytes), 1024);
    EXPECT_EQ(s.number(orvvpp::data::keys::retry_num), 0);
    EXPECT_EQ(s.number(orvvpp::data::keys::retry_interval), 7);
    EXPECT_EQ(s.number(orvvpp::data::keys::timeout), 30000);
    EXPECT_EQ(s.number(orvvpp::data::keys::connect_timeout), 5000);
    EXPECT_EQ(s.text(orvvpp::data::keys::logger_url), "http://127.0.0.1:9/");
    EXPECT_TRUE(s.flag(orvvpp::data::keys::countup_number));
    EXPECT_TRUE(s.flag(orvvpp::data::keys::keep_alive));
    EXPECT_TRUE(s.flag(orvvpp::data::keys::wake_on_message));
    // The log path is log_dir and log_file joined by a slash.
    EXPECT_EQ(s.getLogFilePath(), "/tmp/l/d.log");
    EXPECT_EQ(s.number(orvvpp::data::keys::log_max_bytes), 2048);
    EXPECT_EQ(s.number(orvvpp::data::keys::log_counts), 2);
    EXPECT_EQ(s.number(orvvpp::data::keys::log_level), 0);
    EXPECT_EQ(s.number(orvvpp::data::keys::output_stdout), 1);
    EXPECT_EQ(s.number(orvvpp::data::keys::response_with_orgmsg), 1);
    EXPECT_EQ(s.text(orvvpp::data::keys::pcs), "A");
    EXPECT_EQ(s.text(orvvpp::data::keys::meter), "B");
    EXPECT_EQ(s.text(orvvpp::data::keys::battery), "C");
    EXPECT_EQ(s.text(orvvpp::data::keys::stats_topic), "fleet/gw1/stats");
    EXPECT_EQ(s.number(orvvpp::data::keys::stats_interval), 5);
    EXPECT_EQ(s.text(orvvpp::data::keys::stats_file), "/tmp/l/vppcmd.prom");
}

TEST_F(SettingDataTest, ValueTypeRules) {
    struct Case {
        const char* section;
        const char* expected;  // value of ack_timeout / execute_wait_interval / countup_number
        int32_t ackTimeout;
        int32_t executeWait;
        bool countup;
    };
    const Case cases[] = {
        {R"("execute_wait_interval":"2000")", "string ignored", 60000, 1000, false},
        {R"("hello":{"ack_timeout":1500.7})", "truncated", 1500, 1000, false},
        {R"("hello":{"ack_timeout":-0.7})", "truncated toward zero", 0, 1000, false},
        {R"("hello":{"ack_timeout":1e300},"execute_wait_interval":-1e300)", "out of range ignored", 60000, 1000,
         false},
        {R"("hello":{"ack_timeout":2147483647},"execute_wait_interval":2147483648)", "edges", INT32_MAX, 1000,
         false},
        {R"("return_param":{"countup_number":1})", "number not a boolean", 60000, 1000, false},
        {R"("return_param":{"countup_number":"true"})", "string not a boolean", 60000, 1000, false},
        {R"("return_param":{"countup_number":true})", "boolean", 60000, 1000, true},
        {R"("mqtt":{"platform":7})", "platform stays", 60000, 1000, false},
    };
    // Worked: 1500.7 truncates to 1500 and -0.7 to 0. 2147483647 is INT32_MAX and is taken, while
    // 2147483648 is one past it, so execute_wait_interval keeps its default of 1000. Elsewhere the
    // defaults are ack_timeout 60000 and countup false.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto& s = load(quiet(c.section));
        EXPECT_EQ(s.number(orvvpp::data::keys::ack_timeout), c.ackTimeout);
        EXPECT_EQ(s.number(orvvpp::data::keys::execute_wait_interval), c.executeWait);
        EXPECT_EQ(s.flag(orvvpp::data::keys::countup_number), c.countup);
        // A platform value that is not a string leaves the default platform.
        EXPECT_EQ(s.getPlatform(), "tarolink");
    }
}

// The ignored list is compared in order. A fractional number within range is truncated and not
// named, and within one case the expected keys need not follow their order in the text.
TEST_F(SettingDataTest, EveryKeyNotTakenIsNamedWithItsReason) {
    using Ignored = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* json;
        Ignored ignored;
    };
    const Case cases[] = {
        {R"({"execute_wait_interval":250,"hello":{"ack_timeout":1500.7},"log":{"log_level":0}})", {}},
        {R"({"execute_wait_interval":"2000"})",
         {{"execute_wait_interval", "expected a number, found a string \"2000\""}}},
        {R"({"hello":{"setting_wait":1e300,"ack_timeout":-2147483649}})",
         {{"hello.ack_timeout", "the number -2147483649 is outside the signed 32-bit range"},
          {"hello.setting_wait", "the number 1e+300 is outside the signed 32-bit range"}}},
        // Bounds of the worker pool and of the waiting commands: at least 1.
        {R"({"exec_param":{"max_workers":0,"max_waiting":-1}})",
         {{"exec_param.max_workers", "must be from 1 to 1024, found 0"},
          {"exec_param.max_waiting", "must be at least 1, found -1"}}},
        {R"({"return_param":{"countup_number":1},"logger_http":{"keep_alive":"true"}})",
         {{"logger_http.keep_alive", "expected true or false, found a string \"true\""},
          {"return_param.countup_number", "expected true or false, found a number 1"}}},
        {R"({"mqtt":{"platform":null},"classcode_param":{"pcs":["0x79"]}})",
         {{"mqtt.platform", "expected a string, found null"},
          {"classcode_param.pcs", "expected a string, found an array"}}},
        // A section that is not an object: its keys keep their values, the section is named.
        {R"({"log":5,"debug":{"output_stdout":{}}})",
         {{"log", "expected an object, found a number 5"},
          {"debug.output_stdout", "expected a number, found an object"}}},
        // Misspelt keys are read by nothing; the known ones of the same section still count.
        {R"({"hello":{"ack_timout":5,"appver":"x"},"log_level":0,"logs":{}})",
         {{"hello.ack_timout", "unknown key"}, {"log_level", "unknown key"}, {"logs", "unknown key"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // readForCheck returns its own object and leaves the singleton untouched.
        const auto s = SettingData::readForCheck(dir.write("dez.conf", c.json));
        EXPECT_EQ(s->getFileResult(), SettingData::FILE_READ);
        Ignored got;
        for (const auto& i : s->getIgnoredSettings()) {
            got.emplace_back(i.key, i.reason);
        }
        EXPECT_EQ(got, c.ignored);
    }
}

TEST_F(SettingDataTest, ReadForCheckRunsNoGeneratorAndReportsUnusableFiles) {
    // Either generator would create this file if it ran.
    const std::string marker = dir.path() + "/ran";
    const std::string group = dir.write("group", "dez_group=grp9\n");
    const auto s = SettingData::readForCheck(dir.write(
        "dez.conf", R"({"cmd_substrate_code":"touch )" + marker + R"(","cmd_ssid_generater":"touch )" + marker +
                        R"(","mqtt":{"file_group":")" + group + R"("}})"));
    // The group file is still read, giving grp9, while no generator runs.
    EXPECT_EQ(s->getFileResult(), SettingData::FILE_READ);
    EXPECT_EQ(s->getGroupName(), "grp9");
    EXPECT_EQ(s->getSubstrateCode(), "");
    EXPECT_FALSE(std::ifstream(marker).good());
    EXPECT_EQ(SettingData::getInstance(), nullptr);

    struct Case {
        std::string path;
        SettingData::FileResult result;
        const char* error;
    };
    // For the not-JSON case the expected part is empty, which find matches at 0; the check before
    // it still requires some error text.
    const Case cases[] = {
        {dir.path() + "/absent.conf", SettingData::FILE_CANNOT_OPEN, "No such file or directory"},
        {dir.write("text.conf", "{ not json"), SettingData::FILE_NOT_JSON, ""},
        {dir.write("array.conf", "[1]"), SettingData::FILE_NOT_OBJECT, "expected a JSON object, found an array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        testing::internal::CaptureStderr();
        const auto bad = SettingData::readForCheck(c.path);
        // Nothing is written to stderr, leaving the caller to report these results.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(bad->getFileResult(), c.result);
        EXPECT_NE(bad->getFileError(), "");
        EXPECT_NE(bad->getFileError().find(c.error), std::string::npos) << bad->getFileError();
        expectDefaults(*bad);
    }
}

// Expected rules: a line counts when it begins with dez_group (so dez_groupX also counts) and
// splits on '=' into exactly two pieces, and the last such line wins. The value keeps a trailing
// \r and a leading space. With no matching line, or no file, the group is "all".
TEST_F(SettingDataTest, GroupFileRules) {
    struct Case {
        const char* content;
        const char* group;
    };
    const Case cases[] = {
        {"# dez_group=commented\ndez_group=grp1\n", "grp1"},
        {"dez_group=east", "east"},
        {"dez_group=\n", ""},
        {"dez_group=a=b\ndez_group=second\n", "second"},
        {"dez_group=a=b\n", "all"},
        {"dez_groupX=east\n", "east"},
        {"other=1\n dez_group=indented\n", "all"},
        {"dez_group=crlf\r\n", "crlf\r"},
        {"dez_group = spaced\n", " spaced"},
        {"", "all"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const std::string group = dir.write("group", c.content);
        auto& s = load(quiet(R"("mqtt":{"file_group":")" + group + R"("})"));
        EXPECT_EQ(s.getGroupName(), c.group);
    }
    auto& missing = load(quiet(R"("mqtt":{"file_group":"/nonexistent/group"})"));
    EXPECT_EQ(missing.getGroupName(), "all");
}

// A generator's first output line is used only when it exits 0. With exit 1, text already printed
// is dropped. A line without a newline still counts, a 700-character line is kept whole, and no
// output gives "".
TEST_F(SettingDataTest, GeneratorsGiveTheirFirstLineOnSuccessOnly) {
    const std::string longLine(700, 'x');
    struct Case {
        std::string script;
        std::string expected;
    };
    const Case cases[] = {
        {"printf 'SUB-1\\nsecond\\n'", "SUB-1"},
        {"printf 'SUB-1\\nsecond\\n'; exit 1", ""},
        {"printf 'no line end'", "no line end"},
        {"printf '" + longLine + "\\nrest\\n'", longLine},
        {"exit 0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // Written as executable (last argument true) with a shell header, so the path can be run
        // as the command.
        const std::string gen = dir.write("gen.sh", "#!/bin/sh\n" + c.script + "\n", true);
        auto& s = load(R"({"cmd_substrate_code":")" + gen + R"(","cmd_ssid_generater":")" + gen + R"("})");
        EXPECT_EQ(s.getSubstrateCode(), c.expected);
        EXPECT_EQ(s.getSsid(), c.expected);
    }
    // A command that cannot run gives an empty code; stderr is redirected so the shell's message
    // stays out of the test output.
    auto& missing = load(R"({"cmd_substrate_code":"/nonexistent/generator 2>/dev/null","cmd_ssid_generater":"true"})");
    EXPECT_EQ(missing.getSubstrateCode(), "");
}

// The SSID generator runs only when the platform text contains the lowercase marker as a
// substring: it runs when the marker sits inside a longer name, but not for an uppercase spelling.
TEST_F(SettingDataTest, SsidGeneratorRunsOnlyOnATarolinkPlatform) {
    const std::string marker = dir.path() + "/ran";
    const std::string gen = dir.write("ssid.sh", "#!/bin/sh\ntouch " + marker + "\necho AP-1\n", true);
    struct Case {
        const char* platform;
        bool runs;
    };
    for (const Case c : {Case{"stonewake", false}, Case{"my-tarolink-v2", true}, Case{"TAROLINK", false}}) {
        SCOPED_TRACE(c.platform);
        // Removes the previous case's marker, so each case sees only its own run.
        std::remove(marker.c_str());
        auto& s = load(std::string(R"({"cmd_substrate_code":"true","cmd_ssid_generater":")") + gen +
                       R"(","mqtt":{"platform":")" + c.platform + R"("}})");
        EXPECT_EQ(s.getSsid(), c.runs ? "AP-1" : "");
        EXPECT_EQ(std::ifstream(marker).good(), c.runs);
    }
}

// Output is appended to what the string already held. status is the raw wait status: exit code 3
// sits in the second byte, and 3 << 8 = 768.
TEST_F(SettingDataTest, ExecCmdAppendsOutputAndReportsTheWaitStatus) {
    std::string out = "keep:";
    int status = -1;
    EXPECT_TRUE(SettingData::ExecCmd("printf 'a\\nb'; exit 3", out, status));
    EXPECT_EQ(out, "keep:a\nb");
    EXPECT_EQ(status, 3 << 8);
}

// The main loop blocks the signals it serves in its threads; the commands run here must not
// inherit that, or nothing but SIGKILL could stop them.
TEST_F(SettingDataTest, ExecCmdRunsTheCommandWithServedSignalsUnblocked) {
    // The signals the main loop serves, blocked in this thread before the command starts.
    sigset_t stop;
    sigemptyset(&stop);
    for (const int served : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGWINCH}) {
        sigaddset(&stop, served);
    }
    sigset_t previous;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &previous), 0);
    std::string out;
    int status = -1;
    // A pipeline: the shell forks its parts, which would keep the mask that the shell got.
    const bool started = SettingData::ExecCmd("cat /proc/self/status | grep '^SigBlk:'", out, status);
    // The caller's mask is restored before any assertion can return early.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(started);
    ASSERT_EQ(status, 0) << out;
    // SigBlk in /proc/self/status is a hexadecimal mask, parsed from just after the colon.
    const unsigned long long blocked = std::stoull(out.substr(out.find(':') + 1), nullptr, 16);
    for (const int served : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) {
        // Bit n-1 of the mask stands for signal n, so each served signal must be clear in the
        // process that ran grep.
        EXPECT_EQ(blocked & (1ULL << (served - 1)), 0u) << served << " " << out;
    }
    // Other blocked signals are left as the caller had them.
    EXPECT_NE(blocked & (1ULL << (SIGWINCH - 1)), 0u) << out;
}

// n separators give n+1 pieces: "=a==b=" has four separators and five pieces, three of them empty.
TEST_F(SettingDataTest, SplitStringKeepsEmptyPieces) {
    using V = std::vector<std::string>;
    EXPECT_EQ(SettingData::splitString("", '='), V{""});
    EXPECT_EQ(SettingData::splitString("a=b", '='), (V{"a", "b"}));
    EXPECT_EQ(SettingData::splitString("=a==b=", '='), (V{"", "a", "", "b", ""}));
}

// setChannelTcpList replaces the whole table, so channel 3 is gone after the second call. Lookups
// compare text exactly, so "03" does not match "3".
TEST_F(SettingDataTest, ChannelTableIsReplacedWholeAndSafeAcrossThreads) {
    auto& s = load(quiet());
    EXPECT_FALSE(s.isTcpChannel("3"));
    s.setChannelTcpList({{"3", true}, {"4", false}});
    EXPECT_TRUE(s.isTcpChannel("3"));
    EXPECT_FALSE(s.isTcpChannel("4"));
    EXPECT_FALSE(s.isTcpChannel("03"));
    s.setChannelTcpList({{"4", true}});
    EXPECT_FALSE(s.isTcpChannel("3"));

    // A replacement overlapping lookups must be safe (checked under ThreadSanitizer).
    std::thread writer([&s] {
        for (int i = 0; i < 2000; ++i) {
            s.setChannelTcpList({{std::to_string(i % 7), true}, {"x", i % 2 == 0}});
        }
    });
    for (int i = 0; i < 2000; ++i) {
        s.isTcpChannel(std::to_string(i % 7));
    }
    writer.join();
    // The writer's last round is i = 1999, and 1999 % 7 = 4, so the final table maps "4" to true.
    EXPECT_TRUE(s.isTcpChannel("4"));
}

// A reload takes the live keys that changed and names the others, which keep their value.
TEST_F(SettingDataTest, AReloadAppliesLiveKeysAndNamesTheOthers) {
    // Live values are loaded first: a logger URL and an ack timeout, plus the quiet generators.
    auto& s = load(quiet(R"("logger_http":{"logger_url":"http://127.0.0.1:1/"},"hello":{"ack_timeout":5000})"));
    // The reference is taken before the reload to show that it stays readable afterwards.
    const std::string& before = s.text(orvvpp::data::keys::logger_url);
    const auto fresh = SettingData::readForCheck(dir.write(
        "new.conf", quiet(R"("logger_http":{"logger_url":"http://127.0.0.1:2/"},"hello":{"ack_timeout":7000},)"
                          R"("log":{"log_level":0},"mqtt":{"platform":"stonewake"})")));
    // applyLive compares against a freshly read settings object: changed live keys are copied,
    // while changed restart keys are only listed.
    const auto changes = s.applyLive(*fresh);
    std::vector<std::string> applied;
    std::vector<std::string> restart;
    for (const auto* key : changes.applied) {
        applied.push_back(orvvpp::data::qualifiedName(*key));
    }
    for (const auto* key : changes.restart) {
        restart.push_back(orvvpp::data::qualifiedName(*key));
    }
    EXPECT_EQ(applied, (std::vector<std::string>{"logger_http.logger_url", "log.log_level"}));
    EXPECT_EQ(restart, (std::vector<std::string>{"mqtt.platform", "hello.ack_timeout"}));
    EXPECT_EQ(s.text(orvvpp::data::keys::logger_url), "http://127.0.0.1:2/");
    EXPECT_EQ(s.number(orvvpp::data::keys::log_level), 0);
    // Restart keys keep their old values: ack_timeout stays 5000 and the platform keeps its
    // default.
    EXPECT_EQ(s.number(orvvpp::data::keys::ack_timeout), 5000);
    EXPECT_EQ(s.getPlatform(), "tarolink");
    // A text handed out before stays readable.
    EXPECT_EQ(before, "http://127.0.0.1:1/");
    // Applying the same settings again finds no difference, so nothing is listed as applied.
    EXPECT_TRUE(s.applyLive(*fresh).applied.empty());
}

// Workers read texts and numbers while the main thread reloads (checked under ThreadSanitizer,
// and under AddressSanitizer for a text read after it was replaced).
TEST_F(SettingDataTest, ReadersAreSafeWhileAReloadChangesValues) {
    auto& s = load(quiet());
    // Four prepared versions that differ in logger URL and timeout, read without touching the
    // singleton.
    std::vector<std::unique_ptr<SettingData>> versions;
    for (int i = 0; i < 4; ++i) {
        versions.push_back(SettingData::readForCheck(dir.write(
            "v" + std::to_string(i) + ".conf",
            quiet(R"("logger_http":{"logger_url":"http://127.0.0.1:)" + std::to_string(8000 + i) +
                  R"(/"},"http_conn":{"timeout":)" + std::to_string(1000 + i) + "}"))));
    }
    std::atomic<bool> done{false};
    std::thread reader([&s, &done] {
        std::size_t seen = 0;
        do {
            // The reference is used at once; under AddressSanitizer, reading a text that a reload
            // had freed would be reported here.
            const std::string& url = s.text(orvvpp::data::keys::logger_url);
            seen += url.size() + static_cast<std::size_t>(s.number(orvvpp::data::keys::timeout));
        } while (!done.load());
        EXPECT_GT(seen, 0u);
    });
    // 500 reloads cycle through the four versions while the reader runs.
    for (int round = 0; round < 500; ++round) {
        s.applyLive(*versions[round % versions.size()]);
    }
    done.store(true);
    reader.join();
    // The last round is 499, and 499 % 4 = 3, so version 3, with port 8003, is in force.
    EXPECT_EQ(s.text(orvvpp::data::keys::logger_url), "http://127.0.0.1:8003/");
}
