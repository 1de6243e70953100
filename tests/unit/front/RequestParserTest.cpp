// The commandRequest parser: a table of good and bad documents with what each gives.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "front/RefusalCode.h"
#include "front/RequestParser.h"

namespace {

using orvvpp::front::Request;
using orvvpp::front::RequestParser;
using orvvpp::front::Response;
namespace code = orvvpp::front::code;

// The declaration ends with a newline, so every built document has text before its root element.
const std::string DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Inserts command and data as raw markup, so a row can put elements or character references inside
// them.
std::string request(const std::string& command, const std::string& data,
                    const std::string& ids = "id=\"LG01_20261214\" loggerId=\"LG01\" plantId=\"PL01\"") {
    return DECLARATION + "<commandRequest " + ids + "><command>" + command + "</command><requestData>" + data +
           "</requestData></commandRequest>";
}

struct Case {
    const char* name;
    std::string body;
    // An empty code means the row must parse.
    const char* code;   // empty: parsed
    const char* field;  // the refusal's field
};

class Documents : public ::testing::TestWithParam<Case> {};

TEST_P(Documents, GiveTheirCodeAndField) {
    const Case& c = GetParam();
    RequestParser parser;
    Request parsed;
    Response refusal;
    // A fresh parser for each row keeps rows independent.
    const bool ok = parser.parse(c.body, parsed, refusal);
    if (c.code[0] == '\0') {
        EXPECT_TRUE(ok) << refusal.code << " " << refusal.field;
        return;
    }
    ASSERT_FALSE(ok);
    EXPECT_FALSE(refusal.succeeded());
    EXPECT_EQ(refusal.code, c.code);
    EXPECT_EQ(refusal.field, c.field);
    // Even a malformed document is refused with HTTP 200; the failure is carried in the code and
    // field.
    EXPECT_EQ(refusal.httpStatus, 200u);
}

// NulInside passes an explicit length so the NUL byte stays inside the body, where a plain C
// string would end at it. &#1;, &#27; and &#2; are control characters written as character
// references; they are refused with the name of the attribute or entry holding them. A key or
// element given twice is refused by its name.
INSTANTIATE_TEST_SUITE_P(
    Table, Documents,
    ::testing::Values(
        Case{"Read", request("ReadFromEchonetDevice", "<p x=\"classcode\">0x027901</p><p x=\"epc\">0xE0</p>"), "", ""},
        Case{"MeasureForm", request("GetLatestMeasurementData", "<loggerid>LG01</loggerid><plantid>PL01</plantid>",
                                    "id=\"m_1\" loggerId=\"\" plantId=\"\""), "", ""},
        Case{"NoRequestData", DECLARATION + "<commandRequest id=\"a\"><command>X</command></commandRequest>", "", ""},
        Case{"Empty", "", code::NOT_XML, ""},
        Case{"Text", "hello", code::NOT_XML, ""},
        Case{"Unclosed", DECLARATION + "<commandRequest><command>X</command>", code::NOT_XML, ""},
        Case{"NulInside", std::string("<commandRequest>\0</commandRequest>", 35), code::NOT_XML, ""},
        Case{"DeclarationOnly", DECLARATION, code::NOT_XML, ""},
        Case{"WrongRoot", DECLARATION + "<commandResponse><status>SUCCESS</status></commandResponse>",
             code::WRONG_ROOT, ""},
        Case{"NoCommand", DECLARATION + "<commandRequest id=\"a\"><requestData/></commandRequest>",
             code::MISSING_FIELD, "command"},
        Case{"BlankCommand", request("  ", ""), code::MISSING_FIELD, "command"},
        Case{"CommandWithChild", request("<b>X</b>", ""), code::BAD_FIELD, "command"},
        Case{"ControlInId", request("X", "", "id=\"a&#1;b\""), code::BAD_FIELD, "id"},
        Case{"ControlInPlant", request("X", "", "id=\"a\" plantId=\"&#27;\""), code::BAD_FIELD, "plantId"},
        Case{"PWithoutX", request("X", "<p>1</p>"), code::BAD_FIELD, "p"},
        Case{"PWithEmptyX", request("X", "<p x=\"\">1</p>"), code::BAD_FIELD, "p"},
        Case{"ControlInValue", request("X", "<p x=\"epc\">&#2;</p>"), code::BAD_FIELD, "epc"},
        Case{"NestedValue", request("X", "<p x=\"epc\"><q>1</q></p>"), code::BAD_FIELD, "epc"},
        Case{"KeyTwice", request("X", "<p x=\"epc\">0x80</p><p x=\"epc\">0x81</p>"), code::BAD_FIELD, "epc"},
        Case{"ElementTwice", request("X", "<loggerid>a</loggerid><loggerid>b</loggerid>"), code::BAD_FIELD,
             "loggerid"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Whitespace around the command and around each value is trimmed; "serial" was never sent, so find
// gives null.
TEST(RequestParser, ReadsIdsCommandAndTrimmedData) {
    RequestParser parser;
    Request parsed;
    Response refusal;
    ASSERT_TRUE(parser.parse(request(" WriteToEchonetDevice\n", "<p x=\"epc\"> 0x80 </p><p x=\"setvalue\">0x31</p>"),
                             parsed, refusal));
    EXPECT_EQ(parsed.id, "LG01_20261214");
    EXPECT_EQ(parsed.loggerId, "LG01");
    EXPECT_EQ(parsed.plantId, "PL01");
    EXPECT_EQ(parsed.command, "WriteToEchonetDevice");
    ASSERT_NE(parsed.find("epc"), nullptr);
    EXPECT_EQ(*parsed.find("epc"), "0x80");
    EXPECT_EQ(*parsed.find("setvalue"), "0x31");
    EXPECT_EQ(parsed.find("serial"), nullptr);
}

// Ids and command read before a bad p element stay in the Request, so a refusal can still echo
// them.
TEST(RequestParser, KeepsTheIdsReadBeforeARefusal) {
    RequestParser parser;
    Request parsed;
    Response refusal;
    ASSERT_FALSE(parser.parse(request("X", "<p>1</p>"), parsed, refusal));
    EXPECT_EQ(parsed.id, "LG01_20261214");
    EXPECT_EQ(parsed.command, "X");
}

// The parser keeps its document between bodies: a refused one leaves nothing for the next.
TEST(RequestParser, OneParserServesManyBodies) {
    RequestParser parser;
    Request parsed;
    Response refusal;
    // An unclosed document is refused first; the next two bodies must parse as if it had never
    // been seen.
    ASSERT_FALSE(parser.parse("<commandRequest>", parsed, refusal));
    ASSERT_TRUE(parser.parse(request("A", "<p x=\"k\">v</p>"), parsed, refusal));
    ASSERT_TRUE(parser.parse(request("B", ""), parsed, refusal));
    EXPECT_EQ(parsed.command, "B");
    // Data from the "A" body does not carry over into the "B" result.
    EXPECT_TRUE(parsed.data.empty());
}

}  // namespace
