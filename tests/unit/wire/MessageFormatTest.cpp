// Command-name lookups, the byte-exact hello request and JSON texts.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wire/MessageFormat.h"
#include "wire/JsonParse.h"

namespace {

using orvvpp::wire::commandKindOf;
using orvvpp::wire::commandNameOf;
using orvvpp::wire::makeHelloRequest;
using orvvpp::wire::toJsonText;

struct HelloCase {
    int32_t timeoutMs;
    std::string period;
};

// Lets gtest name a failing case by its timeout instead of its raw bytes.
void PrintTo(const HelloCase& c, std::ostream* os) { *os << c.timeoutMs << " ms"; }

class HelloRequest : public ::testing::TestWithParam<HelloCase> {};

TEST_P(HelloRequest, IsByteExact) {
    const HelloCase& c = GetParam();
    EXPECT_EQ(makeHelloRequest(c.timeoutMs),
              "{ \"order\": [ { \"type\": \"hello\", \"commandtype\": \"hello\", \"command\": \"\", \"period\": " +
                  c.period + " } ] }");
}

// At 1000 ms or more the period is the whole seconds as a bare number, truncated: 3500 gives 3 and
// INT32_MAX gives 2147483. Below 1000 ms, negatives and INT32_MIN included, it is the text
// "oneshot".
INSTANTIATE_TEST_SUITE_P(Timeouts, HelloRequest,
                         ::testing::Values(HelloCase{60000, "60"}, HelloCase{3500, "3"}, HelloCase{1000, "1"},
                                           HelloCase{999, "\"oneshot\""}, HelloCase{500, "\"oneshot\""},
                                           HelloCase{-5, "\"oneshot\""}, HelloCase{INT32_MIN, "\"oneshot\""},
                                           HelloCase{INT32_MAX, "2147483"}));

TEST(CommandNames, LookupBothWays) {
    // A name's position in this list is its kind, 0 to 6.
    const std::vector<std::string> names = {"hello",
                                            "hello ack",
                                            "stop",
                                            "ReadFromEchonetDevice",
                                            "WriteToEchonetDevice",
                                            "GetLatestMeasurementData",
                                            "SendDeviceCommand"};
    for (int32_t kind = 0; kind < static_cast<int32_t>(names.size()); ++kind) {
        EXPECT_EQ(commandKindOf(names[kind]), kind);
        EXPECT_EQ(commandNameOf(kind), names[kind]);
    }
    // Matching is exact and case-sensitive: a trailing space, another separator, another case or
    // an empty name gives -1.
    for (const char* unknown : {"hello-ack", "Hello", "stop ", "", "helloack"}) {
        EXPECT_EQ(commandKindOf(unknown), -1) << unknown;
    }
    // Any kind outside 0 to 6 has the empty name.
    for (int32_t kind : {-1, 7, 8, 9, INT32_MAX, INT32_MIN}) {
        EXPECT_EQ(commandNameOf(kind), "") << kind;
    }
}

// The replies' JSON text is what picojson's own serialize() writes, whatever the values:
// escapes, control characters, numbers of every form, nesting and texts longer than any
// inline buffer.
TEST(JsonText, IsWhatPicojsonSerializes) {
    // The second text holds 18446744073709551615, past any signed 64-bit value. The last holds a
    // 5000-character string and raw two-byte UTF-8.
    const std::vector<std::string> texts = {
        R"({"a":"q\"b\\s/\b\f\n\r\t\u0001\u007f","b":[1,-2.5,1e300,0.1,123456789012345678,-0.0,true,false,null]})",
        R"({"values":[{"stime":"","number":18446744073709551615,"x":{"y":[[],{}]}}],"trace_id":"\u00e9\u3042"})",
        R"([])",
        R"("")",
        "{\"long\":\"" + std::string(5000, 'x') + "\",\"utf8\":\"\xc3\xa9\"}",
    };
    for (const std::string& text : texts) {
        picojson::value value;
        ASSERT_EQ(orvvpp::wire::parseJson(text, value), "") << text;
        EXPECT_EQ(toJsonText(value), value.serialize()) << text;
    }
}

}  // namespace
