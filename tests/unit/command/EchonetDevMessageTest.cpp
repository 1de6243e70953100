// The ECHONET Lite read and write commands: their requests, value readings and replies.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "LoggerCommandFixture.h"
#include "command/ReadEchonetDevMessage.h"
#include "command/WriteEchonetDevMessage.h"

namespace {

using orvvpp::command::ReadEchonetDevMessage;
using orvvpp::command::WriteEchonetDevMessage;
using namespace vppcmd_test;

// The readers clamp to these bounds, so every out-of-range case expects exactly MAX or MIN rather
// than a wrapped value.
constexpr int32_t MAX = std::numeric_limits<int32_t>::max();
constexpr int32_t MIN = std::numeric_limits<int32_t>::min();
// Four hundred digits is far past any 64-bit integer, so these cases only pass if the reader
// clamps while it accumulates digits.
const std::string LONG_DIGITS(400, '9');

// One readHexValue case; an empty expected optional means the text must not be accepted as
// hexadecimal.
struct HexCase {
    std::string text;
    std::optional<int32_t> expected;
};

// Per the cases, only text that starts with lower-case "0x" gives a value. Hex digits after the
// prefix are read up to the first other character, so "0x1G5" gives 1. A prefix with no digit
// right after it ("0x", "0x-1", "0x 1F") gives 0, and anything past int32 clamps to MAX. Text
// without the prefix, including "0X1F", empty text and "NULL", gives no value at all.
TEST(EchonetValueReading, HexadecimalOnlyAfterLowerCaseZeroX) {
    const std::vector<HexCase> cases = {
        {"0x1F", 31},         {"0x", 0},           {"0x0", 0},
        {"0xff", 255},        {"0x7FFFFFFF", MAX}, {"0x80000000", MAX},
        {"0x" + std::string(400, 'F'), MAX},       {"0x1G5", 1},
        {"0x-1", 0},          {"0x 1F", 0},        {"0x0x1F", 0},
        {"0X1F", std::nullopt}, {"1F", std::nullopt}, {"", std::nullopt},
        {"0", std::nullopt},  {"x1", std::nullopt}, {"NULL", std::nullopt},
    };
    // Streaming the input text as the failure message makes each failing case name itself.
    for (const HexCase& c : cases) {
        EXPECT_EQ(ReadEchonetDevMessage::readHexValue(c.text), c.expected) << c.text;
    }
}

// Per the cases, leading blanks and one sign are skipped and digits are read up to the first
// non-digit, so "12abc" gives 12 and "0x1F" gives 0. A blank between the sign and the digits ("-
// 5") gives 0. Values past 32 bits clamp, so "-2147483649" gives MIN.
TEST(EchonetValueReading, DecimalWithBlanksAndSignClampedTo32Bits) {
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"42", 42},          {"  -17", -17},       {"\t +8", 8},        {"12abc", 12},
        {"0x1F", 0},         {"NULL", 0},          {"", 0},             {"- 5", 0},
        {"abc", 0},          {"2147483647", MAX},  {"2147483648", MAX}, {"-2147483648", MIN},
        {"-2147483649", MIN}, {LONG_DIGITS, MAX},  {"-" + LONG_DIGITS, MIN},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(WriteEchonetDevMessage::readDecimalValue(text), expected) << text;
    }
}

// The fields are spread over two objects in "command"; the request test expects all four to be
// picked up, in the order classcode, makercode, serial, epc.
const std::string READ_ELEMENT =
    R"({"commandtype":"ReadFromEchonetDevice","loggerid":"L1","plantid":"P1","type":"echonet","number":7,)"
    R"("command":[{"classcode":"0x027901","makercode":"0x000005"},{"serial":"PV0001","epc":"0x80"}]})";
// Here all five fields sit in one object, with setvalue last, which becomes the fifth request
// entry.
const std::string WRITE_ELEMENT =
    R"({"commandtype":"WriteToEchonetDevice","loggerid":"L1","plantid":"P1","type":"echonet","number":7,)"
    R"("command":[{"classcode":"0x027901","makercode":"0x000005","serial":"PV0001","epc":"0x80","setvalue":"0x31"}]})";

// What the reply item holds beyond the common members; absent members are empty optionals.
struct ValueCase {
    // The name is both the test-name suffix given by the instantiation lambda and what PrintTo
    // shows.
    std::string name;
    // The logger body the test server returns for the single exchange.
    std::string response;
    std::optional<double> value;
    std::optional<std::string> valuestr;
};

// Without this, gtest would print the case as raw bytes in failure messages.
void PrintTo(const ValueCase& c, std::ostream* out) { *out << c.name; }

template <typename Command>
void expectValue(const std::string& element, const ValueCase& c) {
    Command command(elementOf(element), "T");
    ASSERT_EQ(command.execCommand(), 0);
    const picojson::object item = firstItem(command.getOutputData());
    // The presence check comes first, and the value is read only when the member exists, so a
    // missing member fails the test instead of making at() throw.
    EXPECT_EQ(item.count("value") == 1, c.value.has_value());
    if (c.value && item.count("value") == 1) {
        EXPECT_EQ(item.at("value").get<double>(), *c.value);
    }
    EXPECT_EQ(item.count("valuestr") == 1, c.valuestr.has_value());
    if (c.valuestr && item.count("valuestr") == 1) {
        EXPECT_EQ(item.at("valuestr").get<std::string>(), *c.valuestr);
    }
    EXPECT_EQ(item.at("serial").get<std::string>(), "PV0001");
    EXPECT_EQ(item.at("classcode").get<std::string>(), "0x027901");
    EXPECT_EQ(item.at("status").get<std::string>(), "SUCCESS");
}

class ReadValue : public LoggerCommandTest, public ::testing::WithParamInterface<ValueCase> {};

// Read commands take the responseData entry keyed "1" and read its text as hexadecimal.
TEST_P(ReadValue, FirstEntryReadAsHexadecimal) {
    answerWith({GetParam().response});
    expectValue<ReadEchonetDevMessage>(READ_ELEMENT, GetParam());
}

// An empty <p> gives valuestr "NULL" and no value. In "FirstEntryByKey" the entry with key "1" is
// used even though it comes second in the document. A reading past int32 is stored as MAX. Missing
// or empty responseData gives neither member.
INSTANTIATE_TEST_SUITE_P(
    Responses, ReadValue,
    ::testing::Values(
        ValueCase{"Hex", deviceResponse("SUCCESS", {{"1", "0x1F"}}), 31, "0x1F"},
        ValueCase{"PWithoutText", deviceResponse("SUCCESS", {{"1", ""}}), std::nullopt, "NULL"},
        ValueCase{"UpperCaseX", deviceResponse("SUCCESS", {{"1", "0X1F"}}), std::nullopt, "0X1F"},
        ValueCase{"FirstEntryByKey", deviceResponse("SUCCESS", {{"2", "0x10"}, {"1", "abc"}}), std::nullopt, "abc"},
        ValueCase{"BeyondInt32", deviceResponse("SUCCESS", {{"1", "0x0001E2400000"}}), 2147483647.0, "0x0001E2400000"},
        ValueCase{"NoResponseData", deviceResponse("SUCCESS", {}, false), std::nullopt, std::nullopt},
        ValueCase{"EmptyResponseData", deviceResponse("SUCCESS", {}), std::nullopt, std::nullopt}),
    [](const auto& info) { return info.param.name; });

class WriteValue : public LoggerCommandTest, public ::testing::WithParamInterface<ValueCase> {};

// Write commands read the same entry as decimal: hexadecimal text stops at the "x" and gives 0,
// and an empty entry gives 0 with valuestr "NULL".
TEST_P(WriteValue, FirstEntryReadAsDecimal) {
    answerWith({GetParam().response});
    expectValue<WriteEchonetDevMessage>(WRITE_ELEMENT, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Responses, WriteValue,
    ::testing::Values(ValueCase{"Decimal", deviceResponse("SUCCESS", {{"1", "42"}}), 42, "42"},
                      ValueCase{"HexStopsAtX", deviceResponse("SUCCESS", {{"1", "0x1F"}}), 0, "0x1F"},
                      ValueCase{"PWithoutText", deviceResponse("SUCCESS", {{"1", ""}}), 0, "NULL"},
                      ValueCase{"Negative", deviceResponse("SUCCESS", {{"1", " -5"}}), -5, " -5"},
                      ValueCase{"LongDigitRun", deviceResponse("SUCCESS", {{"1", LONG_DIGITS}}), 2147483647.0,
                                LONG_DIGITS},
                      ValueCase{"NoResponseData", deviceResponse("SUCCESS", {}, false), std::nullopt, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The whole reply is compared as text: members are sorted by key, there is no whitespace, and
// "0x30" becomes value 48. Both timestamp and stime come from fixedTime.
TEST_F(LoggerCommandTest, ReadReplyIsCompactWithKeysInByteOrder) {
    answerWith({deviceResponse("SUCCESS", {{"1", "0x30"}})});
    ReadEchonetDevMessage command(elementOf(READ_ELEMENT), "T-1");
    command.setTimeSource(fixedTime);
    ASSERT_EQ(command.execCommand(), 0);

    EXPECT_EQ(command.getOutputData(),
              R"({"timestamp":")" + FIXED_TIMESTAMP + R"(","trace_id":"T-1","values":[{"classcode":"0x027901",)"
              R"("number":7,"serial":"PV0001","status":"SUCCESS","stime":")" + FIXED_TIMESTAMP +
                  R"(","type":"echonet","value":48,"valuestr":"0x30"}]})");
}

// The request's requestData: one <p> per field, in order, also for empty fields.
struct RequestCase {
    std::string name;
    bool write;
    std::string element;
    // The expected text of each <p>; the x attributes are not listed because they are simply 1, 2,
    // 3… in order.
    std::vector<std::string> texts;
};

void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

class EchonetRequest : public LoggerCommandTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(EchonetRequest, HoldsOneEntryPerField) {
    const RequestCase& c = GetParam();
    answerWith({deviceResponse("SUCCESS")});
    const picojson::object element = elementOf(c.element);
    if (c.write) {
        WriteEchonetDevMessage(element, "T").execCommand();
    } else {
        ReadEchonetDevMessage(element, "T").execCommand();
    }

    const RequestDocument request = sentRequest();
    std::vector<RequestItem> expected;
    for (const std::string& text : c.texts) {
        // x is taken from expected.size() before the push, so the first text gets "1", the second
        // "2", and so on.
        expected.push_back({"p", std::to_string(expected.size() + 1), text});
    }
    EXPECT_EQ(request.items, expected);
    EXPECT_EQ(request.command, c.write ? "WriteToEchonetDevice" : "ReadFromEchonetDevice");
    // The element's loggerid and plantid, and a request id made from the loggerid.
    const std::string loggerId = c.texts[0].empty() ? "" : "L1";
    EXPECT_EQ(request.rootAttributes.at("loggerId"), loggerId);
    EXPECT_EQ(request.rootAttributes.at("plantId"), c.texts[0].empty() ? "" : "P1");
    // An rfind starting at position 0 only tests for the prefix; the rest of the id is not
    // checked.
    EXPECT_EQ(request.rootAttributes.at("id").rfind(loggerId + "_", 0), 0u);
}

// In "ReadLaterElementOverrides", each object in "command" overwrites the fields it holds, so epc
// ends as "0x88", and the non-string serial 5 gives empty text. A null "command" leaves all five
// fields empty.
INSTANTIATE_TEST_SUITE_P(
    Elements, EchonetRequest,
    ::testing::Values(
        RequestCase{"Read", false, READ_ELEMENT, {"0x027901", "0x000005", "PV0001", "0x80"}},
        RequestCase{"ReadEmptyFields", false, R"({"commandtype":"ReadFromEchonetDevice"})", {"", "", "", ""}},
        RequestCase{"ReadLaterElementOverrides", false,
                    R"({"commandtype":"ReadFromEchonetDevice","command":[{"epc":"0x80","serial":5},{"epc":"0x88"}]})",
                    {"", "", "", "0x88"}},
        RequestCase{"Write", true, WRITE_ELEMENT, {"0x027901", "0x000005", "PV0001", "0x80", "0x31"}},
        RequestCase{"WriteEmptyFields", true, R"({"commandtype":"WriteToEchonetDevice","command":null})",
                    {"", "", "", "", ""}}),
    [](const auto& info) { return info.param.name; });

// A non-object entry, or an object where an array is expected, makes each constructor print "JSON
// ERROR" and log an error. The read keeps the classcode read before "x", but never reaches the epc
// that follows it. The write takes no setvalue from its non-array command.
TEST_F(LoggerCommandTest, MalformedCommandKeepsWhatWasRead) {
    // Two answers are scripted because each command sends one request.
    answerWith({deviceResponse("SUCCESS"), deviceResponse("SUCCESS")});
    ::testing::internal::CaptureStderr();
    ReadEchonetDevMessage read(
        elementOf(R"({"commandtype":"ReadFromEchonetDevice","command":[{"classcode":"0x0279"},"x",{"epc":"0x80"}]})"),
        "T");
    WriteEchonetDevMessage write(elementOf(R"({"commandtype":"WriteToEchonetDevice","command":{"setvalue":"1"}})"),
                                 "T");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "JSON ERROR\nJSON ERROR\n");
    EXPECT_TRUE(log.contains("]  Error : ReadEchonetDevMessage : JSON analize error"));
    EXPECT_TRUE(log.contains("]  Error : WriteEchonetDevMessage : JSON analize error"));

    read.execCommand();
    write.execCommand();
    // Index 0 is the read's request because read executes before write.
    EXPECT_EQ(sentRequest(0).items.front(), (RequestItem{"p", "1", "0x0279"}));
    EXPECT_EQ(sentRequest(0).items.back(), (RequestItem{"p", "4", ""}));
    EXPECT_EQ(sentRequest(1).items.back(), (RequestItem{"p", "5", ""}));
}

}  // namespace
