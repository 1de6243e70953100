// The commandResponse writer: what the daemon's reader takes from it, and texts it cannot break.
#include <string>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "front/RefusalCode.h"
#include "front/ResponseWriter.h"

namespace {

using orvvpp::front::Request;
using orvvpp::front::Response;
using orvvpp::front::ResponseWriter;

// "P&1" checks that an ampersand in an attribute is escaped as &amp;.
Request head() {
    Request request;
    request.id = "LG01_1";
    request.loggerId = "LG01";
    request.plantId = "P&1";
    return request;
}

// The exact text fixes a four-space indent, the entries in the order given and "<" in a value
// escaped as &lt;.
TEST(ResponseWriter, SuccessCarriesTheEntriesAndEchoesTheIds) {
    const std::string text = ResponseWriter::write(head(), Response::success({{"1", "0x0BB8"}, {"2", "a<b"}}));
    EXPECT_EQ(text,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<commandResponse id=\"LG01_1\" loggerId=\"LG01\" plantId=\"P&amp;1\">\n"
              "    <status>SUCCESS</status>\n"
              "    <responseData>\n"
              "        <p x=\"1\">0x0BB8</p>\n"
              "        <p x=\"2\">a&lt;b</p>\n"
              "    </responseData>\n"
              "</commandResponse>\n");
}

// The text is parsed back with tinyxml2. A failure has no responseData element, and its code sits
// under detail with the field as an attribute.
TEST(ResponseWriter, FailureNamesItsCodeAndField) {
    const std::string text =
        ResponseWriter::write(head(), Response::failure(orvvpp::front::code::BAD_FIELD, "epc"));
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
    const auto* root = doc.FirstChildElement("commandResponse");
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->FirstChildElement("status")->GetText(), "FAILURE");
    EXPECT_EQ(root->FirstChildElement("responseData"), nullptr);
    const auto* code = root->FirstChildElement("detail")->FirstChildElement("code");
    EXPECT_STREQ(code->GetText(), "BAD_FIELD");
    EXPECT_STREQ(code->Attribute("field"), "epc");
}

TEST(ResponseWriter, MeasurementRecordsKeepTheirAttributeOrder) {
    // A Record is a list of attribute pairs plus the element text. The check expects the
    // attributes in the order given, which is not alphabetical.
    Response::Record record{{{"MeasurementId", "101"}, {"name", "PV power"}, {"t", "2026-12-12 15:59:32"}}, "2.45"};
    const std::string text = ResponseWriter::write(head(), Response::measurements({record}));
    EXPECT_NE(text.find("<p MeasurementId=\"101\" name=\"PV power\" t=\"2026-12-12 15:59:32\">2.45</p>"),
              std::string::npos)
        << text;
}

// A backend's fault must not make a document that the daemon cannot read.
TEST(ResponseWriter, TextsThatXmlCannotCarryAreReplaced) {
    const std::string text = ResponseWriter::write(head(), Response::success({{"k\x01", std::string("\xff\x02ok")}}));
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS) << text;
    const auto* p = doc.FirstChildElement("commandResponse")->FirstChildElement("responseData")->FirstChildElement("p");
    EXPECT_STREQ(p->Attribute("x"), "k?");
    EXPECT_STREQ(p->GetText(), "??ok");
    // Valid multi-byte UTF-8 passes through unchanged.
    EXPECT_EQ(ResponseWriter::safeText("grün", false), "grün");
}

}  // namespace
