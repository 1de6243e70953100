// Common fields, shell commands and time stamps of the command base.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "CommandLogLines.h"
#include "TestSupport.h"
#include "wire/JsonParse.h"
#include "command/MessageTypeBase.h"

namespace {

using orvvpp::command::MessageTypeBase;

// Opens the protected parts of the base to the tests.
class ExposedBase : public MessageTypeBase {
public:
    using MessageTypeBase::MessageTypeBase;
    using MessageTypeBase::_commandType;
    using MessageTypeBase::_execCmd;
    using MessageTypeBase::_loggerId;
    using MessageTypeBase::_number;
    using MessageTypeBase::_plantId;
    using MessageTypeBase::_type;
    using MessageTypeBase::getTimestamp;
};

// Tests the command base directly: ExposedBase re-exports the protected fields, _execCmd and
// getTimestamp so the tests can read them. CommonFields runs JSON elements through elementOf and
// checks how loggerid, plantid, type, commandtype and number are taken, including wrong types and
// the conversion of number to uint64_t. Other tests cover the name and trace-id accessors, the
// base execCommand and getOutputData pair under the fixed clock, the default clock's format, and
// _execCmd running shell commands. elementOf records a failure and returns an empty object when
// the text does not parse or is not an object.
picojson::object elementOf(const std::string& json) {
    picojson::value value;
    EXPECT_EQ(orvvpp::wire::parseJson(json, value), "") << json;
    return value.is<picojson::object>() ? value.get<picojson::object>() : picojson::object();
}

// The 7 microseconds show that the output timestamp pads them to six digits, as in .000007Z.
timeval fixedTime() { return timeval{1767323045, 7}; }  // 2026-01-02 03:04:05.000007 UTC

struct FieldCase {
    std::string name;
    std::string element;
    std::string loggerId;
    std::string plantId;
    std::string type;
    std::string commandType;
    // The value expected after conversion from the JSON number.
    uint64_t number;
};

class CommonFields : public ::testing::TestWithParam<FieldCase> {
protected:
    vppcmd_test::CapturedLog log;
};

TEST_P(CommonFields, AreReadFromTheElement) {
    const FieldCase& c = GetParam();
    ExposedBase cmd(elementOf(c.element), "name");
    EXPECT_EQ(cmd._loggerId, c.loggerId);
    EXPECT_EQ(cmd._plantId, c.plantId);
    EXPECT_EQ(cmd._type, c.type);
    EXPECT_EQ(cmd._commandType, c.commandType);
    EXPECT_EQ(cmd._number, c.number);
}

constexpr uint64_t MAX_NUMBER = std::numeric_limits<uint64_t>::max();

// Fields of the wrong type, and null, read as "". A number given as a string reads as 0. Fractions
// truncate, so 12.9 gives 12, and negatives give 0. 18446744073709549568 is kept exactly, while
// 2^64 and 1e300 saturate to the uint64_t maximum.
INSTANTIATE_TEST_SUITE_P(
    Elements, CommonFields,
    ::testing::Values(
        FieldCase{"AllStrings",
                  R"({"loggerid":"L1","plantid":"P1","type":"t","commandtype":"SendDeviceCommand","number":5})", "L1",
                  "P1", "t", "SendDeviceCommand", 5},
        FieldCase{"Empty", "{}", "", "", "", "", 0},
        FieldCase{"NumberAsString", R"({"number":"5"})", "", "", "", "", 0},
        FieldCase{"WrongTypesAndNulls", R"({"loggerid":1,"plantid":null,"type":[],"commandtype":{},"number":null})",
                  "", "", "", "", 0},
        FieldCase{"FractionTruncated", R"({"number":12.9})", "", "", "", "", 12},
        FieldCase{"NegativeGivesZero", R"({"number":-3.5})", "", "", "", "", 0},
        FieldCase{"LargestDoubleBelowTwoPow64", R"({"number":18446744073709549568})", "", "", "", "",
                  18446744073709549568ULL},
        FieldCase{"TwoPow64Saturates", R"({"number":18446744073709551616})", "", "", "", "", MAX_NUMBER},
        FieldCase{"HugeSaturates", R"({"number":1e300})", "", "", "", "", MAX_NUMBER},
        FieldCase{"HugeNegativeGivesZero", R"({"number":-1e300})", "", "", "", "", 0}),
    [](const auto& info) { return info.param.name; });

// The trace id defaults to empty, a base command has neither execution nor output, and each
// construction logs one line, hence two.
TEST(MessageTypeBase, ConstructionSetsNameTraceIdAndNoFlags) {
    vppcmd_test::CapturedLog log;
    MessageTypeBase withTrace(elementOf(R"({"commandtype":"x"})"), "first", "T-9");
    MessageTypeBase withoutTrace(elementOf("{}"), "second");
    EXPECT_EQ(withTrace.getCommandName(), "first");
    EXPECT_EQ(withTrace.getTraceId(), "T-9");
    EXPECT_EQ(withoutTrace.getCommandName(), "second");
    EXPECT_EQ(withoutTrace.getTraceId(), "");
    EXPECT_FALSE(withTrace.hasExecution());
    EXPECT_FALSE(withTrace.hasOutput());
    withoutTrace.setCommandName("renamed");
    EXPECT_EQ(withoutTrace.getCommandName(), "renamed");
    EXPECT_EQ(log.count("]  in MessageTypeBase"), 2U);
}

// The base execCommand returns 0, and its output is a JSON object holding only the fixed
// timestamp. These four lines, in this order, are all that is logged.
TEST(MessageTypeBase, BaseExecutionSucceedsAndOutputIsTheTimestampOnly) {
    vppcmd_test::CapturedLog log;
    MessageTypeBase cmd(elementOf("{}"), "base");
    cmd.setTimeSource(fixedTime);
    EXPECT_EQ(cmd.execCommand(), 0);
    EXPECT_EQ(cmd.getOutputData(), R"({"timestamp":"2026-01-02T03:04:05.000007Z"})");
    const auto lines = vppcmd_test::linesWithoutNumbers(log);
    const std::vector<std::string> expected = {
        "D : [MessageTypeBase.cpp]  in MessageTypeBase",
        "D : [MessageTypeBase.cpp]  in execCommand",
        "D : [MessageTypeBase.cpp]  in getOutputData",
        "I : [MessageTypeBase.cpp]  in reWriteTimestamp : gmt time -> 2026-01-02T03:04:05.000007Z",
    };
    EXPECT_EQ(lines, expected);
}

TEST(MessageTypeBase, TimestampFollowsTheSystemClockByDefault) {
    vppcmd_test::CapturedLog log;
    ExposedBase cmd(elementOf("{}"), "base");
    const std::string ts = cmd.getTimestamp();
    // The default clock moves, so only the format is checked: six fraction digits and a trailing
    // Z.
    EXPECT_THAT(ts, ::testing::MatchesRegex("20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z"));
}

struct ShellCase {
    std::string name;
    std::string command;
    std::string before;
    std::string after;
    int status;
};

class ExecCmd : public ::testing::TestWithParam<ShellCase> {
protected:
    vppcmd_test::CapturedLog log;
};

TEST_P(ExecCmd, AppendsOutputAndKeepsTheRawWaitStatus) {
    const ShellCase& c = GetParam();
    ExposedBase cmd(elementOf("{}"), "base");
    std::string output = c.before;
    // Preset to a value no case expects, which shows _execCmd overwrote it.
    int status = -12345;
    EXPECT_TRUE(cmd._execCmd(c.command.c_str(), output, status));
    EXPECT_EQ(output, c.after);
    EXPECT_EQ(status, c.status);
}

// The status is the raw wait status, so exit 3 gives 3 << 8 = 768. Output is appended to the text
// already in the string, and a 300-character line with no line end arrives whole.
INSTANTIATE_TEST_SUITE_P(
    Commands, ExecCmd,
    ::testing::Values(ShellCase{"NoLineEndAdded", "printf 'a\\nb'", "", "a\nb", 0},
                      ShellCase{"AppendsAfterExistingText", "printf 'l1\\nl2\\n'", "pre:", "pre:l1\nl2\n", 0},
                      ShellCase{"PrintingNothingKeepsOutput", "true", "keep", "keep", 0},
                      ShellCase{"ExitStatusIsEncoded", "exit 3", "", "", 3 << 8},
                      ShellCase{"OutputBeforeFailureKept", "printf out; exit 1", "", "out", 1 << 8},
                      ShellCase{"LineLongerThanTheReadBuffer", "printf '%0300d' 0", "", std::string(300, '0'), 0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
