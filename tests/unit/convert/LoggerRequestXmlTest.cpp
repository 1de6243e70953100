// Logger request documents and request ids, read back with tinyxml2.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tinyxml2.h>

#include "convert/ConvertOfLoggerXml.h"

namespace {

using orvvpp::cnvt::ConvertOfLoggerXml;
using DataMap = ConvertOfLoggerXml::DataMap;
using orvvpp::cnvt::UnwritableText;
using tinyxml2::XMLElement;

// Gives "" both for a null element and for an element with no text child, so a missing tag and an
// empty one such as <p x="3"></p> compare alike against an expected empty string.
std::string textOf(const XMLElement* element) {
    const char* text = element == nullptr ? nullptr : element->GetText();
    return text == nullptr ? std::string() : std::string(text);
}

// Root attributes, in document order, as name/value pairs.
std::vector<std::pair<std::string, std::string>> attributesOf(const XMLElement& element) {
    // A vector of pairs rather than a map keeps both the order and any repeated names. Comparing
    // it whole checks the order id, loggerId, plantId and also that no other attribute is present.
    std::vector<std::pair<std::string, std::string>> attributes;
    // Walks tinyxml2's attribute chain through Next() until it gives null.
    for (const tinyxml2::XMLAttribute* a = element.FirstAttribute(); a != nullptr; a = a->Next()) {
        attributes.emplace_back(a->Name(), a->Value());
    }
    return attributes;
}

// Parses a printed request and checks the parts that both forms share.
const XMLElement* requestData(tinyxml2::XMLDocument& doc, const std::string& xml, const std::string& command) {
    // EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions
    // returning void. A parse failure is recorded here, and the null root found below ends the
    // check.
    EXPECT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
    // rfind with start position 0 only matches at the very beginning, so this is 0 only when the
    // declaration is the first bytes, with nothing before it.
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0U) << xml;
    // On the document this finds the root only if it is named commandRequest. It is null if the
    // root has another name or the parse failed.
    const XMLElement* root = doc.FirstChildElement("commandRequest");
    if (root == nullptr) {
        // Records a nonfatal failure. The null return lets the caller's ASSERT_NE stop that test.
        ADD_FAILURE() << "no commandRequest in " << xml;
        return nullptr;
    }
    EXPECT_EQ(textOf(root->FirstChildElement("command")), command);
    const XMLElement* data = root->FirstChildElement("requestData");
    EXPECT_NE(data, nullptr);
    if (data != nullptr) {
        // The element just before requestData must be the command element, so the command comes
        // directly before the data with no element between them.
        EXPECT_EQ(data->PreviousSiblingElement(), root->FirstChildElement("command"));
    }
    return data;
}

// One row of the device request table. The name becomes the test's suffix through the naming
// lambda below. data's own iteration order is the key order the printed <p> elements must follow.
struct DeviceCase {
    std::string name;
    std::string loggerId;
    std::string plantId;
    std::string command;
    DataMap data;
};

// Empty fixture; it exists only to bind DeviceCase as the test parameter.
class DeviceRequest : public ::testing::TestWithParam<DeviceCase> {};

// Builds a request with the fixed id REQ_1, parses it back and checks three things. The root holds
// exactly the three attributes. Every requestData child is a <p> whose x attribute is the key and
// whose text is the value. The keys appear in the map's order.
TEST_P(DeviceRequest, CarriesOnePPerEntryInKeyOrder) {
    const DeviceCase& c = GetParam();
    const std::string xml = ConvertOfLoggerXml().createRequestXml(c.loggerId, c.plantId, "REQ_1", c.command, c.data);
    tinyxml2::XMLDocument doc;
    const XMLElement* data = requestData(doc, xml, c.command);
    ASSERT_NE(data, nullptr);
    const std::vector<std::pair<std::string, std::string>> rootAttributes = {
        {"id", "REQ_1"}, {"loggerId", c.loggerId}, {"plantId", c.plantId}};
    EXPECT_EQ(attributesOf(*doc.RootElement()), rootAttributes);
    DataMap readBack;
    std::vector<std::string> keyOrder;
    for (const XMLElement* p = data->FirstChildElement(); p != nullptr; p = p->NextSiblingElement()) {
        EXPECT_STREQ(p->Name(), "p");
        keyOrder.push_back(p->Attribute("x"));
        // Matching readBack against c.data shows each value survives escaping unchanged. A
        // repeated key would collapse here, but it would still show up as an extra entry in
        // keyOrder.
        readBack[p->Attribute("x")] = textOf(p);
    }
    EXPECT_EQ(readBack, c.data);
    std::vector<std::string> sortedKeys;
    for (const auto& entry : c.data) {
        sortedKeys.push_back(entry.first);
    }
    // For the ThreeEntries row, given as keys 3, 1, 2, the map iterates 1, 2, 3. The <p> elements
    // must therefore be printed as x="1", x="2", x="3".
    EXPECT_EQ(keyOrder, sortedKeys);
}

// The rows cover an empty value (key 2 of FourEntries), an empty map with empty ids, and markup in
// every field. The markup includes a value shaped like a closing tag and "]]>". Reading these back
// unchanged shows they were escaped rather than taken as markup.
INSTANTIATE_TEST_SUITE_P(
    DataMaps, DeviceRequest,
    ::testing::Values(
        DeviceCase{"ThreeEntries", "LG01", "PL01", "SendDeviceCommand",
                   {{"3", "CRC"}, {"1", "0317"}, {"2", "0103000A0001"}}},
        DeviceCase{"FourEntries", "LG01", "PL01", "ReadFromEchonetDevice",
                   {{"1", "0x0279"}, {"2", ""}, {"3", "SER1"}, {"4", "0xE0"}}},
        DeviceCase{"FiveEntries", "LG01", "PL01", "WriteToEchonetDevice",
                   {{"1", "0x0279"}, {"2", "0x000005"}, {"3", "SER1"}, {"4", "0xDA"}, {"5", "0x42"}}},
        DeviceCase{"NoEntries", "", "", "SendDeviceCommand", {}},
        DeviceCase{"MarkupInEveryValue", "a<b&\"c'", "<&>\"", "x\"y<z>",
                   {{"k<\"&'", "</p><p x=\"9\">evil&amp;"}, {"2", "]]>"}}}),
    [](const auto& info) { return info.param.name; });

// An indented print puts a line feed after a tag. An empty map prints requestData as a self-closed
// element.
TEST(DeviceRequest, IsPrintedIndented) {
    const std::string xml = ConvertOfLoggerXml().createRequestXml("L", "P", "R", "SendDeviceCommand", {{"1", "v"}});
    EXPECT_NE(xml.find(">\n"), std::string::npos) << xml;
    const std::string empty = ConvertOfLoggerXml().createRequestXml("L", "P", "R", "SendDeviceCommand", {});
    EXPECT_NE(empty.find("<requestData/>"), std::string::npos) << empty;
}

// The exact bytes the logger receives: declaration, four-blank indent, escapes in
// attributes and texts, an empty text as a start and end tag, an empty requestData closed.
TEST(RequestText, IsLaidOutAsTheLoggerReadsIt) {
    const ConvertOfLoggerXml converter;
    // Attributes escape < & " and ' as entities. Element text escapes < > and & but leaves " as
    // is. The existing &amp; in a value becomes &amp;amp;, so it is carried literally. Keys sort
    // as strings, so "2" and "3" come before "k...". An empty value prints as a start tag and an
    // end tag.
    EXPECT_EQ(converter.createRequestXml("a<b&\"c'", "<&>\"", "R_1", "x\"y<z>",
                                         {{"k<\"&'", "</p><p x=\"9\">evil&amp;"}, {"2", "]]>"}, {"3", ""}}),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<commandRequest id=\"R_1\" loggerId=\"a&lt;b&amp;&quot;c&apos;\" plantId=\"&lt;&amp;&gt;&quot;\">\n"
              "    <command>x\"y&lt;z&gt;</command>\n"
              "    <requestData>\n"
              "        <p x=\"2\">]]&gt;</p>\n"
              "        <p x=\"3\"></p>\n"
              "        <p x=\"k&lt;&quot;&amp;&apos;\">&lt;/p&gt;&lt;p x=\"9\"&gt;evil&amp;amp;</p>\n"
              "    </requestData>\n"
              "</commandRequest>\n");
    // The measure form names each data element after its key. Its root takes only the request id:
    // loggerId and plantId stay empty even when the data holds a loggerid entry.
    EXPECT_EQ(converter.createMeasureRequestXml("LG01_1", "GetLatestMeasurementData",
                                                {{"loggerid", "LG<01"}, {"plantid", ""}}),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<commandRequest id=\"LG01_1\" loggerId=\"\" plantId=\"\">\n"
              "    <command>GetLatestMeasurementData</command>\n"
              "    <requestData>\n"
              "        <loggerid>LG&lt;01</loggerid>\n"
              "        <plantid></plantid>\n"
              "    </requestData>\n"
              "</commandRequest>\n");
    // With everything empty, the command is still printed as a start tag and an end tag, while
    // requestData closes itself.
    EXPECT_EQ(converter.createMeasureRequestXml("", "", {}),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<commandRequest id=\"\" loggerId=\"\" plantId=\"\">\n"
              "    <command></command>\n"
              "    <requestData/>\n"
              "</commandRequest>\n");
}

// One row of the measure request table: the request id and the entries that become child elements.
struct MeasureCase {
    std::string name;
    std::string requestId;
    DataMap data;
};

class MeasureRequest : public ::testing::TestWithParam<MeasureCase> {};

// Checks the measure form's root attributes: the given id, with loggerId and plantId always empty.
// Each requestData child's name and text must read back to one map entry.
TEST_P(MeasureRequest, CarriesOneElementPerEntryAndOnlyTheId) {
    const MeasureCase& c = GetParam();
    const std::string xml = ConvertOfLoggerXml().createMeasureRequestXml(c.requestId, "GetLatestMeasurementData", c.data);
    tinyxml2::XMLDocument doc;
    const XMLElement* data = requestData(doc, xml, "GetLatestMeasurementData");
    ASSERT_NE(data, nullptr);
    const std::vector<std::pair<std::string, std::string>> rootAttributes = {
        {"id", c.requestId}, {"loggerId", ""}, {"plantId", ""}};
    EXPECT_EQ(attributesOf(*doc.RootElement()), rootAttributes);
    DataMap readBack;
    for (const XMLElement* e = data->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
        // The element name is the key, so two children with the same name would collapse into one
        // entry and fail the comparison.
        readBack[e->Name()] = textOf(e);
    }
    EXPECT_EQ(readBack, c.data);
}

// EmptyIds passes an id that starts with the underscore, the shape getRequestId gives for an empty
// prefix. Its data values are empty too.
INSTANTIATE_TEST_SUITE_P(DataMaps, MeasureRequest,
                         ::testing::Values(MeasureCase{"OneEntry", "LG01_20260102030405", {{"a", "v"}}},
                                           MeasureCase{"LoggerAndPlant", "LG01_20260102030405",
                                                       {{"loggerid", "LG<01"}, {"plantid", "P&\"1"}}},
                                           MeasureCase{"EmptyIds", "_20260102030405",
                                                       {{"loggerid", ""}, {"plantid", ""}}}),
                         [](const auto& info) { return info.param.name; });

// Formats the current local time as 14 digits, year through second. localtime_r fills the caller's
// own tm, so threads share no buffer. strftime returns how many characters it wrote, and the
// string takes exactly that many from the 32-byte buffer.
std::string localTimeDigits() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    return std::string(buffer, std::strftime(buffer, sizeof(buffer), "%Y%m%d%H%M%S", &local));
}

TEST(RequestId, IsPrefixUnderscoreAndLocalTime) {
    // Reading the clock before and after the call brackets the id's timestamp. If a second ticks
    // over during the call, the id may hold either value, so both are accepted.
    const std::string before = localTimeDigits();
    const std::string id = ConvertOfLoggerXml().getRequestId("LG01");
    const std::string after = localTimeDigits();
    EXPECT_TRUE(id == "LG01_" + before || id == "LG01_" + after) << id;
    // An empty prefix still yields the underscore followed by 14 digits.
    EXPECT_THAT(ConvertOfLoggerXml().getRequestId(""), ::testing::MatchesRegex("_[0-9]{14}"));
}

TEST(RequestId, IsSafeFromManyWorkersAtOnce) {
    // Eight result vectors, one per worker, sized before any thread starts. The references the
    // lambdas capture therefore stay valid, and no two threads write the same vector.
    std::vector<std::vector<std::string>> ids(8);
    std::vector<std::thread> workers;
    for (auto& mine : ids) {
        workers.emplace_back([&mine] {
            // Each worker builds its own converter, so the only thing the workers can share is
            // whatever getRequestId itself uses.
            const ConvertOfLoggerXml converter;
            for (int i = 0; i < 50; ++i) {
                mine.push_back(converter.getRequestId("LG01"));
            }
        });
    }
    // All workers are joined before their vectors are read. Only the form of each id is checked,
    // not whether ids are unique.
    for (auto& worker : workers) {
        worker.join();
    }
    for (const auto& mine : ids) {
        ASSERT_EQ(mine.size(), 50U);
        for (const auto& id : mine) {
            EXPECT_THAT(id, ::testing::MatchesRegex("LG01_[0-9]{14}"));
        }
    }
}

// One bad text in one field of either request form: the build throws and names that field.
// Each text below is refused wherever it stands; tab and line feed only in the ids and keys,
// which a parser would read back as spaces.
TEST(RequestBuild, RefusesATextXmlCannotCarryInEveryFieldNamingIt) {
    // attribute marks the fields printed as XML attributes: the ids and the device data key. These
    // also get tab and line feed as bad texts.
    struct Field {
        std::string form;  // "device" or "measure"
        std::string field;
        bool attribute;
    };
    // Twelve fields, six per form. key is the device data key printed in x. elementname is a
    // measure data key, which becomes an element's name.
    const std::vector<Field> fields = {
        {"device", "loggerid", true}, {"device", "plantid", true},      {"device", "commandtype", false},
        {"device", "id", true},       {"device", "serial", false},      {"device", "key", true},
        {"measure", "loggerid", true}, {"measure", "plantid", true},    {"measure", "commandtype", false},
        {"measure", "id", true},       {"measure", "value", false},     {"measure", "elementname", false}};
    // The first literal is split in two because a hex escape keeps consuming hex digits. Written
    // as one piece, "\x01b" would swallow the b into the escape.
    std::vector<std::string> bad = {"a\x01" "b", "\x1F", "a\r", "a\xEF\xBF\xBE", "a\xC3(b", "\xED\xA0\x80", "x\x7F\xFF"};
    const ConvertOfLoggerXml converter;
    for (const Field& f : fields) {
        std::vector<std::string> texts = bad;
        if (f.attribute) {
            texts.insert(texts.end(), {"a\tb", "a\nb"});
        }
        for (const std::string& text : texts) {
            // pick puts the bad text only into the field under test and a good value everywhere
            // else, so any throw must come from that field.
            const auto pick = [&](const std::string& field, const std::string& good) {
                return f.field == field ? text : good;
            };
            try {
                if (f.form == "device") {
                    // The sixth map gives the name to report for each data key: "1" as classcode,
                    // "2" as serial, and the bad text itself as key. A bad value under key "2" is
                    // therefore reported as serial.
                    converter.createRequestXml(pick("loggerid", "L"), pick("plantid", "P"), pick("id", "L_1"),
                                               pick("commandtype", "ReadFromEchonetDevice"),
                                               {{"1", "ok"}, {pick("key", "2"), pick("serial", "S")}},
                                               {{"1", "classcode"}, {"2", "serial"}, {text, "key"}});
                } else if (f.field == "elementname") {
                    // The name is prefixed with "a" so it starts with a letter. The whole name,
                    // prefix included, is what the error must report.
                    converter.createMeasureRequestXml("L_1", "GetLatestMeasurementData", {{"a" + text, "v"}});
                } else {
                    converter.createMeasureRequestXml(
                        pick("id", "L_1"), pick("commandtype", "GetLatestMeasurementData"),
                        {{"loggerid", pick("loggerid", "L")}, {"plantid", pick("plantid", "P")},
                         {"value", pick("value", "v")}});
                }
                // Reached only when the build did not throw, which counts as a failure for that
                // field and text.
                ADD_FAILURE() << f.form << " " << f.field << " built with " << ::testing::PrintToString(text);
            } catch (const UnwritableText& refused) {
                // For element names, the report is the offending name itself. For every other
                // field, it is the field's label.
                const std::string named = f.field == "elementname" ? "a" + text : f.field;
                EXPECT_EQ(refused.field(), named) << f.form << " " << ::testing::PrintToString(text);
                EXPECT_EQ(std::string(refused.what()), "text not allowed in XML : field -> " + named);
            }
        }
    }
}

// The first bad field is the one named: the ids before the command, the logger id before the
// request id made from it, and the data in key order.
TEST(RequestBuild, NamesTheFirstBadFieldInOrder) {
    const ConvertOfLoggerXml converter;
    // Returns the field named by the first UnwritableText thrown, or "(built)" when the build
    // succeeds.
    const auto fieldOf = [](const auto& build) {
        try {
            build();
        } catch (const UnwritableText& refused) {
            return refused.field();
        }
        return std::string("(built)");
    };
    // Every field is bad here, including the request id made from the logger id. The report still
    // names loggerid.
    EXPECT_EQ(fieldOf([&] { converter.createRequestXml("L\t", "P\t", "L\t_1", "c\x01", {{"1", "\x02"}}); }),
              "loggerid");
    // With the ids good, the bad command is reported ahead of the bad data value.
    EXPECT_EQ(fieldOf([&] { converter.createRequestXml("L", "P", "L_1", "c\x01", {{"1", "\x02"}}); }),
              "commandtype");
    EXPECT_EQ(fieldOf([&] {
                  // Values under keys "1" and "2" are both bad. Key "1" comes first and is
                  // reported under its mapped name, classcode.
                  converter.createRequestXml("L", "P", "L_1", "c", {{"1", "\x02"}, {"2", "\x03"}},
                                             {{"1", "classcode"}, {"2", "serial"}});
              }),
              "classcode");
    // Both the request id "L\n_1" and the data loggerid "L\n" are bad. The data's loggerid is the
    // one reported.
    EXPECT_EQ(fieldOf([&] {
                  converter.createMeasureRequestXml("L\n_1", "c", {{"loggerid", "L\n"}, {"plantid", "P"}});
              }),
              "loggerid");
    // Allowed: tab and line feed in texts, non-ASCII, and XML's own specials.
    EXPECT_EQ(fieldOf([&] { converter.createRequestXml("L<&", "P\u00e9", "R", "c\t\n", {{"1", "\t\n\u4e2d]]>"}}); }),
              "(built)");
    // A measure data value under a key other than loggerid or plantid may hold tab and line feed.
    EXPECT_EQ(fieldOf([&] { converter.createMeasureRequestXml("R", "c", {{"other", "a\tb\n"}}); }), "(built)");
}

}  // namespace
