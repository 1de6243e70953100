// The failure reply to an unknown command name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLogLines.h"
#include "TestSupport.h"
#include "command/CommandFailureMessage.h"
#include "wire/JsonParse.h"
#include "data/SettingData.h"

namespace {

using orvvpp::command::CommandFailureMessage;

// A parse error is reported as a failed expectation and the test goes on with an empty object.
picojson::object elementOf(const std::string& json) {
    picojson::value value;
    EXPECT_EQ(orvvpp::wire::parseJson(json, value), "") << json;
    return value.is<picojson::object>() ? value.get<picojson::object>() : picojson::object();
}

// A fixed clock makes the timestamp in every expected reply the same.
timeval fixedTime() { return timeval{1767323045, 7}; }  // 2026-01-02 03:04:05.000007 UTC

const std::string COUNTUP_OFF = "{}";
// Switches the reply's number from the request's number to the current time.
const std::string COUNTUP_ON = R"({"return_param":{"countup_number":true}})";

struct ReplyCase {
    std::string name;
    std::string settings;
    std::string element;
    std::string traceId;
    std::string expected;
};

// TearDown deletes the settings singleton, so each case starts without settings; the log and
// folder are built afresh for each case.
class FailureReply : public ::testing::TestWithParam<ReplyCase> {
protected:
    void TearDown() override { orvvpp::data::SettingData::deleteInstance(); }
    vppcmd_test::CapturedLog log;
    vppcmd_test::TempDir dir;
};

TEST_P(FailureReply, ReportsFailureForTheRequest) {
    const ReplyCase& c = GetParam();
    vppcmd_test::useSettings(dir, c.settings);
    CommandFailureMessage reply(elementOf(c.element), c.traceId);
    reply.setTimeSource(fixedTime);
    EXPECT_EQ(reply.getCommandName(), "CommandFailure");
    EXPECT_FALSE(reply.hasExecution());
    EXPECT_TRUE(reply.hasOutput());
    EXPECT_EQ(reply.getOutputData(), c.expected);
}

// Traced: 7.9 becomes 7, truncated; with countup on, 42 is replaced by fixedTime's seconds
// 1767323045; a missing number and type give 0 and ""; the C++ string t\" is written back in JSON
// as t\\\".
INSTANTIATE_TEST_SUITE_P(
    Requests, FailureReply,
    ::testing::Values(
        ReplyCase{"NumberAndTraceId", COUNTUP_OFF, R"({"commandtype":"Unknown","type":"X","number":42})", "T-1",
                  R"({"timestamp":"2026-01-02T03:04:05.000007Z","trace_id":"T-1","values":[)"
                  R"({"number":42,"serial":"","status":"FAILURE","stime":"","type":"X"}]})"},
        ReplyCase{"FractionDropped", COUNTUP_OFF, R"({"commandtype":"Unknown","type":"X","number":7.9})", "T-1",
                  R"({"timestamp":"2026-01-02T03:04:05.000007Z","trace_id":"T-1","values":[)"
                  R"({"number":7,"serial":"","status":"FAILURE","stime":"","type":"X"}]})"},
        ReplyCase{"CountupNumberGivesTheTime", COUNTUP_ON, R"({"commandtype":"Unknown","type":"X","number":42})",
                  "T-1",
                  R"({"timestamp":"2026-01-02T03:04:05.000007Z","trace_id":"T-1","values":[)"
                  R"({"number":1767323045,"serial":"","status":"FAILURE","stime":"","type":"X"}]})"},
        ReplyCase{"NoNumberTypeOrTraceId", COUNTUP_OFF, R"({"commandtype":"Unknown"})", "",
                  R"({"timestamp":"2026-01-02T03:04:05.000007Z","trace_id":"","values":[)"
                  R"({"number":0,"serial":"","status":"FAILURE","stime":"","type":""}]})"},
        ReplyCase{"TextEscapedByJson", COUNTUP_OFF, R"({"commandtype":"Unknown","type":"a\"b"})", "t\\\"",
                  R"({"timestamp":"2026-01-02T03:04:05.000007Z","trace_id":"t\\\"","values":[)"
                  R"({"number":0,"serial":"","status":"FAILURE","stime":"","type":"a\"b"}]})"}),
    [](const auto& info) { return info.param.name; });

TEST(FailureReplyLog, NamesTheChoiceOfNumber) {
    vppcmd_test::CapturedLog log;
    vppcmd_test::TempDir dir;
    vppcmd_test::useSettings(dir, COUNTUP_ON);
    CommandFailureMessage reply(elementOf(R"({"commandtype":"Unknown"})"), "T");
    reply.setTimeSource(fixedTime);
    reply.getOutputData();
    // Deleted here by hand, since this plain TEST has no TearDown.
    orvvpp::data::SettingData::deleteInstance();
    const std::vector<std::string> expected = {
        "D : [MessageTypeBase.cpp]  in MessageTypeBase",
        "D : [CommandFailureMessage.cpp]  in CommandFailureMessage",
        "I : [CommandFailureMessage.cpp]  in getOutputData",
        "I : [CommandFailureMessage.cpp]  in getOutputData true",
        "I : [CommandFailureMessage.cpp]  in getOutputData : gmt time -> 2026-01-02T03:04:05.000007Z",
    };
    EXPECT_EQ(vppcmd_test::linesWithoutNumbers(log), expected);
}

TEST(FailureReplyLog, EmptyElementGivesNoReply) {
    vppcmd_test::CapturedLog log;
    // No settings are created; an empty element gives an empty reply, and the error line is the
    // last one logged.
    CommandFailureMessage reply(picojson::object(), "T");
    EXPECT_EQ(reply.getOutputData(), "");
    EXPECT_EQ(vppcmd_test::linesWithoutNumbers(log).back(),
              "E : [CommandFailureMessage.cpp]  in getOutputData : receive json is empty!");
}

}  // namespace
