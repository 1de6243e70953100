// The latest-measurement command: its request, the order and values of its items, class codes.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "LoggerCommandFixture.h"
#include "command/GetLatestMeasureMessage.h"

namespace {

using orvvpp::command::GetLatestMeasureMessage;
using namespace vppcmd_test;

using Attributes = std::map<std::string, std::string>;

// One <p> of the logger's answer: attributes written in map order, then the text.
struct Measurement {
    Attributes attributes;
    std::string text;
};

// Unlike deviceResponse, the <p> elements get no x key, only the attributes each case gives, and
// the status goes in as text.
std::string measurementResponse(const std::string& status, const std::vector<Measurement>& measurements) {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<commandResponse id=\"L_1\">\n  <status>" + status +
                       "</status>\n  <responseData>\n";
    for (const Measurement& m : measurements) {
        body += "    <p";
        for (const auto& [name, value] : m.attributes) {
            body += " " + name + "=\"" + value + "\"";
        }
        body += ">" + m.text + "</p>\n";
    }
    return body + "  </responseData>\n</commandResponse>\n";
}

// The number 9 and type "measure" reappear at the top level of the reply.
const std::string ELEMENT =
    R"({"commandtype":"GetLatestMeasurementData","loggerid":"L1","plantid":"P1","type":"measure","number":9})";
// The class code table maps pcs, meter and battery to the texts expected in an item's classcode;
// replyTo sends it as the default extra settings.
const std::string CLASS_CODES = R"("classcode_param":{"pcs":"PCS","meter":"METER","battery":"BATTERY"})";

class MeasurementTest : public LoggerCommandTest {
protected:
    // The reply to one exchange whose answer holds `measurements`.
    std::string replyTo(const std::vector<Measurement>& measurements, const std::string& extraMembers = CLASS_CODES) {
        answerWith({measurementResponse("SUCCESS", measurements)}, extraMembers);
        GetLatestMeasureMessage command(elementOf(ELEMENT), "T-3");
        command.setTimeSource(fixedTime);
        EXPECT_EQ(command.execCommand(), 0);
        return command.getOutputData();
    }
    picojson::array itemsOf(const std::vector<Measurement>& measurements,
                            const std::string& extraMembers = CLASS_CODES) {
        return parsedJson(replyTo(measurements, extraMembers)).get("values").get<picojson::array>();
    }
};

// number, stime, timestamp, trace_id and type sit at the top level in byte order. Each <p>
// attribute becomes a string member, and the text "2.5" becomes the numeric value. classcode is
// "PCS" even though no mqtt platform is set.
TEST_F(MeasurementTest, ReplyCarriesTheExchangeAtTopLevel) {
    const std::string reply =
        replyTo({{{{"branch", "1"}, {"device", "2"}, {"MeasurementId", "101"}, {"name", "PV power"},
                   {"t", "2026-01-02 12:04:05"}, {"unit", "kW"}},
                  "2.5"}});
    EXPECT_EQ(reply, R"({"number":9,"stime":")" + FIXED_TIMESTAMP + R"(","timestamp":")" + FIXED_TIMESTAMP +
                         R"(","trace_id":"T-3","type":"measure","values":[{"MeasurementId":"101","branch":"1",)"
                         R"("classcode":"PCS","device":"2","name":"PV power","t":"2026-01-02 12:04:05","unit":"kW",)"
                         R"("value":2.5}]})");
}

// The root loggerId and plantId attributes stay empty. The logger and plant travel as <loggerid>
// and <plantid> children with no x, while the id still starts with "L1_".
TEST_F(MeasurementTest, RequestNamesLoggerAndPlantInItsOwnElements) {
    replyTo({});
    const RequestDocument request = sentRequest();
    EXPECT_EQ(request.command, "GetLatestMeasurementData");
    EXPECT_EQ(request.rootAttributes.at("loggerId"), "");
    EXPECT_EQ(request.rootAttributes.at("plantId"), "");
    EXPECT_EQ(request.rootAttributes.at("id").rfind("L1_", 0), 0u);
    const std::vector<RequestItem> expected = {{"loggerid", "", "L1"}, {"plantid", "", "P1"}};
    EXPECT_EQ(request.items, expected);
}

// Items follow record keys "0", "1", … compared as text. With 12 records "m10" and "m11" precede
// "m2"; with 3 records text and numeric order agree.
TEST_F(MeasurementTest, ItemsFollowTheRecordKeysAsText) {
    for (const std::size_t count : {3u, 12u}) {
        std::vector<Measurement> measurements;
        for (std::size_t i = 0; i < count; ++i) {
            measurements.push_back({{{"name", "m" + std::to_string(i)}}, std::to_string(i)});
        }
        std::vector<std::string> names;
        for (const picojson::value& item : itemsOf(measurements)) {
            names.push_back(item.get("name").get<std::string>());
        }
        const std::vector<std::string> expected =
            count == 3 ? std::vector<std::string>{"m0", "m1", "m2"}
                       : std::vector<std::string>{"m0", "m1", "m10", "m11", "m2", "m3", "m4", "m5", "m6", "m7", "m8",
                                                  "m9"};
        EXPECT_EQ(names, expected);
    }
}

// Numeric text becomes a JSON number, so "0.1" serialises with 17 significant digits and "1e20" as
// "1e+20". Non-numeric text gives 0, empty text stays "", and inf, nan or a value past the double
// range stays a string.
TEST_F(MeasurementTest, ValuesAreNumbersWhereJsonHasOne) {
    // text -> how "value" is serialised.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"("")"},          {"12.5", "12.5"},       {"abc", "0"},          {"0.1", "0.10000000000000001"},
        {"42", "42"},           {"-3", "-3"},           {"1e20", "1e+20"},   {"inf", R"("inf")"},
        {"-inf", R"("-inf")"},  {"nan", R"("nan")"},    {"1e999", R"("1e999")"}, {"infinity", R"("infinity")"},
    };
    std::vector<Measurement> measurements;
    for (const auto& c : cases) {
        measurements.push_back({{}, c.first});
    }
    const std::string reply = replyTo(measurements);
    // One number that JSON cannot hold must not cost the other measurements.
    const picojson::array items = parsedJson(reply).get("values").get<picojson::array>();
    ASSERT_EQ(items.size(), cases.size()) << reply;
    std::map<std::string, std::string> published;  // record key order: "0", "1", "10", "11", "2", ...
    for (std::size_t i = 0; i < cases.size(); ++i) {
        published[std::to_string(i)] = cases[i].second;
    }
    // Walks the parsed items in the same text key order as published.
    std::size_t index = 0;
    for (const auto& [key, expected] : published) {
        EXPECT_EQ(items[index++].get("value").serialize(), expected) << "record " << key;
    }
}

struct ClassCodeCase {
    std::string name;
    // Written into the mqtt.platform setting.
    std::string platform;
    std::string measurementId;  // "-" leaves the attribute out
    std::string classCode;      // empty: no "classcode"
};

void PrintTo(const ClassCodeCase& c, std::ostream* out) { *out << c.name; }

class MeasurementClassCode : public MeasurementTest, public ::testing::WithParamInterface<ClassCodeCase> {};

// On a platform containing "tarolink", the first character of MeasurementId picks the class: '1'
// PCS, '3' METER, '7' BATTERY, anything else none. An empty or absent id gives no classcode, and
// "stonewake" gives none.
TEST_P(MeasurementClassCode, ChosenByTheFirstCharacterOnTarolink) {
    const ClassCodeCase& c = GetParam();
    Attributes attributes = {{"name", "x"}};
    if (c.measurementId != "-") {
        attributes["MeasurementId"] = c.measurementId;
    }
    const picojson::array items =
        itemsOf({{attributes, "1"}}, CLASS_CODES + R"(,"mqtt":{"platform":")" + c.platform + "\"}");
    ASSERT_EQ(items.size(), 1u);
    const picojson::object& item = items[0].get<picojson::object>();
    if (c.classCode.empty()) {
        EXPECT_EQ(item.count("classcode"), 0u);
    } else {
        ASSERT_EQ(item.count("classcode"), 1u);
        EXPECT_EQ(item.at("classcode").get<std::string>(), c.classCode);
    }
}

INSTANTIATE_TEST_SUITE_P(Records, MeasurementClassCode,
                         ::testing::Values(ClassCodeCase{"Pcs", "tarolink", "101", "PCS"},
                                           ClassCodeCase{"Meter", "tarolink", "301", "METER"},
                                           ClassCodeCase{"Battery", "tarolink", "7", "BATTERY"},
                                           ClassCodeCase{"OtherFirstCharacter", "tarolink", "201", ""},
                                           ClassCodeCase{"EmptyId", "tarolink", "", ""},
                                           ClassCodeCase{"NoId", "tarolink", "-", ""},
                                           ClassCodeCase{"PlatformContainingTarolink", "x-tarolink2", "301", "METER"},
                                           ClassCodeCase{"Stonewake", "stonewake", "101", ""}),
                         [](const auto& info) { return info.param.name; });

// With countup_number set, the reply number is still the element's 9, and an answer without
// records gives an empty values array.
TEST_F(MeasurementTest, ReplyNumberIgnoresCountupNumber) {
    const std::string reply = replyTo({}, R"("return_param":{"countup_number":true})");
    EXPECT_EQ(parsedJson(reply).get("number").get<double>(), 9.0);
    EXPECT_EQ(parsedJson(reply).get("values").get<picojson::array>().size(), 0u);
}

// A FAILURE status makes execCommand return 1 each time. Yet the reply has no status member and
// carries the records of the last answer only.
TEST_F(MeasurementTest, FailureStillReportsTheRecordsOfTheLastAnswer) {
    answerWith({measurementResponse("FAILURE", {{{{"name", "a"}}, "1"}}),
                measurementResponse("FAILURE", {{{{"name", "b"}}, "2"}})});
    GetLatestMeasureMessage command(elementOf(ELEMENT), "T");
    // The second execution consumes the second scripted answer, whose record "b" replaces "a".
    EXPECT_EQ(command.execCommand(), 1);
    EXPECT_EQ(command.execCommand(), 1);

    const picojson::value reply = parsedJson(command.getOutputData());
    EXPECT_FALSE(reply.contains("status"));
    const picojson::array& items = reply.get("values").get<picojson::array>();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].get("name").get<std::string>(), "b");
}

}  // namespace
