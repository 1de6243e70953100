// Reading the logger's commandResponse documents, well-formed and hostile.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "convert/ConvertOfLoggerXml.h"

namespace {

using orvvpp::cnvt::ConvertOfLoggerXml;
using CodeList = ConvertOfLoggerXml::CodeList;
using DataMap = ConvertOfLoggerXml::DataMap;
using RecordMap = ConvertOfLoggerXml::RecordMap;

// Wraps the inner elements in a declaration and a commandResponse root with id "R". That is the
// same "R" the tests pass as the third argument.
std::string response(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<commandResponse id=\"R\" loggerId=\"L\" plantId=\"P\">" +
           inner + "</commandResponse>";
}

// result is the expected return. The rows give 0 when a status is present, 1 when the status is
// empty but data was read, and 2 when neither or when the text is no readable document.
struct DeviceCase {
    std::string name;
    std::string text;
    int32_t result;
    std::string status;
    DataMap data;
    CodeList codes;
};

class DeviceResponse : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceResponse, GivesStatusDataAndCodes) {
    const DeviceCase& c = GetParam();
    // Starting from "stale" shows the status is overwritten, with "" when the reply gives none or
    // cannot be read.
    std::string status = "stale";
    DataMap data;
    CodeList codes;
    EXPECT_EQ(ConvertOfLoggerXml().analyzeResponseXml(c.text, status, "R", data, codes), c.result);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(codes, c.codes);
    // getResponseStatus on the same text must give the same status as the full read.
    EXPECT_EQ(ConvertOfLoggerXml().getResponseStatus(c.text, "R"), c.status);
}

// 500 nested commandResponse elements, with a valid status only in the innermost one. The expected
// result is 2 with nothing filled.
std::string deeplyNested() {
    std::string text;
    for (int i = 0; i < 500; ++i) {
        text += "<commandResponse>";
    }
    text += "<status>SUCCESS</status>";
    for (int i = 0; i < 500; ++i) {
        text += "</commandResponse>";
    }
    return text;
}

// An element <p x="2"/> with no text gives "NULL". Codes are keyed by position as "0", "1", "2",
// and an empty <code/> gives "". A <p> without x is skipped, while x="" is kept under the empty
// key. Entities in the status are decoded.
INSTANTIATE_TEST_SUITE_P(
    Responses, DeviceResponse,
    ::testing::Values(
        DeviceCase{"SuccessWithData",
                   response("<status>SUCCESS</status><responseData><p x=\"1\">0x1F</p><p x=\"2\"/></responseData>"),
                   0, "SUCCESS", {{"1", "0x1F"}, {"2", "NULL"}}, {}},
        DeviceCase{"FailureWithCodes",
                   response("<status>FAILURE</status><detail><code>E01</code><code/><code>E03</code></detail>"), 0,
                   "FAILURE", {}, {{"0", "E01"}, {"1", ""}, {"2", "E03"}}},
        DeviceCase{"EmptyStatusWithData",
                   response("<status></status><responseData><p x=\"1\">a</p><p x=\"2\">b</p></responseData>"), 1, "",
                   {{"1", "a"}, {"2", "b"}}, {}},
        DeviceCase{"EmptyStatusWithoutData", response("<status/>"), 2, "", {}, {}},
        DeviceCase{"LaterSameKeyWins",
                   response("<status>SUCCESS</status><responseData><p x=\"1\">a</p><p x=\"1\">b</p></responseData>"),
                   0, "SUCCESS", {{"1", "b"}}, {}},
        DeviceCase{"PWithoutKeySkipped",
                   response("<status/><responseData><p>orphan</p><p x=\"\">empty key</p></responseData>"), 1, "",
                   {{"", "empty key"}}, {}},
        DeviceCase{"OnlyPWithoutKey", response("<status/><responseData><p>orphan</p></responseData>"), 2, "", {}, {}},
        DeviceCase{"EscapedText", response("<status>OK &amp; &lt;done&gt;</status>"), 0, "OK & <done>", {}, {}},
        // Hostile or broken texts from the logger: no status, result 2, nothing filled.
        DeviceCase{"NotXml", "abc", 2, "", {}, {}},
        DeviceCase{"EmptyText", "", 2, "", {}, {}},
        DeviceCase{"Unclosed", "<commandResponse><status>SUCCESS</status>", 2, "", {}, {}},
        DeviceCase{"WrongRoot",
                   "<commandRequest><status>SUCCESS</status><responseData><p x=\"1\">v</p></responseData>"
                   "</commandRequest>",
                   2, "", {}, {}},
        DeviceCase{"MissingStatus",
                   response("<responseData><p x=\"1\">v</p></responseData><detail><code>9</code></detail>"), 2, "",
                   {}, {}},
        DeviceCase{"TooDeep", deeplyNested(), 2, "", {}, {}}),
    [](const auto& info) { return info.param.name; });

// Both out maps are added to without clearing. Code keys still start at "0" on this call, next to
// the old "9".
TEST(DeviceResponse, AddsToTheOutMapsWithoutClearingThem) {
    DataMap data = {{"old", "kept"}};
    CodeList codes = {{"9", "kept"}};
    std::string status;
    const std::string text =
        response("<status>SUCCESS</status><responseData><p x=\"1\">v</p></responseData><detail><code>c</code></detail>");
    EXPECT_EQ(ConvertOfLoggerXml().analyzeResponseXml(text, status, "R", data, codes), 0);
    EXPECT_EQ(data, (DataMap{{"old", "kept"}, {"1", "v"}}));
    EXPECT_EQ(codes, (CodeList{{"9", "kept"}, {"0", "c"}}));
}

// Keys "0" through "11" sort as strings, so "10" and "11" fall between "1" and "2". The value
// check ties each key back to its position in the text.
TEST(DeviceResponse, TwelveCodesIterateInTextOrder) {
    std::string detail;
    for (int i = 0; i < 12; ++i) {
        detail += "<code>c" + std::to_string(i) + "</code>";
    }
    std::string status;
    DataMap data;
    CodeList codes;
    ConvertOfLoggerXml().analyzeResponseXml(response("<status>SUCCESS</status><detail>" + detail + "</detail>"),
                                            status, "R", data, codes);
    std::vector<std::string> order;
    for (const auto& [key, value] : codes) {
        EXPECT_EQ(value, "c" + key);
        order.push_back(key);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "10", "11", "2", "3", "4", "5", "6", "7", "8", "9"}));
}

// Replies read one after another on one thread, and on several threads at once, each give
// what their own text holds: nothing of an earlier reply, small or large, carries over.
TEST(DeviceResponse, EachReplyIsReadOnItsOwn) {
    std::string many;
    for (int i = 0; i < 2000; ++i) {
        many += "<p x=\"" + std::to_string(i) + "\">value " + std::to_string(i) + "</p>";
    }
    const std::string large = response("<status>SUCCESS</status><responseData>" + many + "</responseData>");
    // Confirms the generated reply exceeds 32 KiB before it is used as the large case.
    ASSERT_GT(large.size(), 32U * 1024U);
    const std::string small = response("<status>FAILURE</status><responseData><p x=\"1\">v</p></responseData>");
    // Each read builds a fresh converter, so any carry-over could only come from state the class
    // shares across objects.
    auto read = [](const std::string& text, std::string& status, DataMap& data) {
        CodeList codes;
        return ConvertOfLoggerXml().analyzeResponseXml(text, status, "R", data, codes);
    };
    struct Step {
        const std::string text;
        int32_t result;
        std::string status;
        std::size_t items;
        std::string first;
    };
    // A small reply is read after the large one and after the unclosed "<status>". It must still
    // give exactly one entry, its own value and result 0.
    const std::vector<Step> steps = {{small, 0, "FAILURE", 1, "v"},
                                     {large, 0, "SUCCESS", 2000, "value 1"},
                                     {small, 0, "FAILURE", 1, "v"},
                                     {response("<status>"), 2, "", 0, ""},
                                     {small, 0, "FAILURE", 1, "v"}};
    for (const Step& step : steps) {
        std::string status = "stale";
        DataMap data;
        EXPECT_EQ(read(step.text, status, data), step.result);
        EXPECT_EQ(status, step.status);
        EXPECT_EQ(data.size(), step.items);
        // data["1"] would insert an entry, so it is read only when entries are expected.
        EXPECT_EQ(step.items == 0 ? std::string() : data["1"], step.first);
    }
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        // Four threads read 200 replies each. Every reply carries a unique status and value made
        // from the thread number and the round.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string value = std::to_string(t) + "/" + std::to_string(i);
                std::string status;
                DataMap data;
                read(response("<status>S" + value + "</status><responseData><p x=\"1\">" + value +
                              "</p></responseData>"),
                     status, data);
                // Each thread writes only its own counter slot, so the counts need no lock once
                // the threads are joined.
                mismatches[t] += status != "S" + value || data != DataMap{{"1", value}} ? 1 : 0;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// One row of the measure reply table: expected result, status and records keyed by position.
struct MeasureCase {
    std::string name;
    std::string text;
    int32_t result;
    std::string status;
    RecordMap records;
};

class MeasureResponse : public ::testing::TestWithParam<MeasureCase> {};

TEST_P(MeasureResponse, GivesOneRecordPerMeasurement) {
    const MeasureCase& c = GetParam();
    std::string status = "stale";
    RecordMap records;
    CodeList codes;
    EXPECT_EQ(ConvertOfLoggerXml().analyzeMeasureResponseXml(c.text, status, "R", records, codes), c.result);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(records, c.records);
}

// Each <p> keeps only the attributes branch, device, MeasurementId, name, t and unit when present,
// and drops other. Its text becomes "value". A bare <p/> gives value "", not the device form's
// "NULL".
INSTANTIATE_TEST_SUITE_P(
    Responses, MeasureResponse,
    ::testing::Values(
        MeasureCase{"AttributesPresentAreKept",
                    response("<status>SUCCESS</status><responseData>"
                             "<p branch=\"b\" device=\"d\" MeasurementId=\"7001\" name=\"n\" t=\"2026\" unit=\"kW\" "
                             "other=\"ignored\">12.5</p>"
                             "<p name=\"only name\">abc</p><p/></responseData>"),
                    0, "SUCCESS",
                    {{"0",
                      {{"branch", "b"},
                       {"device", "d"},
                       {"MeasurementId", "7001"},
                       {"name", "n"},
                       {"t", "2026"},
                       {"unit", "kW"},
                       {"value", "12.5"}}},
                     {"1", {{"name", "only name"}, {"value", "abc"}}},
                     {"2", {{"value", ""}}}}},
        MeasureCase{"EmptyStatusWithRecords", response("<status/><responseData><p>1</p></responseData>"), 1, "",
                    {{"0", {{"value", "1"}}}}},
        MeasureCase{"NoResponseData", response("<status>SUCCESS</status>"), 0, "SUCCESS", {}},
        MeasureCase{"NotXml", "<<<", 2, "", {}},
        MeasureCase{"MissingStatus", response("<responseData><p>1</p></responseData>"), 2, "", {}}),
    [](const auto& info) { return info.param.name; });

// Twelve records, keyed by position, sort as strings like the codes: "10" and "11" come before
// "2".
TEST(MeasureResponse, TwelveRecordsIterateInTextOrder) {
    std::string items;
    for (int i = 0; i < 12; ++i) {
        items += "<p name=\"m" + std::to_string(i) + "\">" + std::to_string(i) + "</p>";
    }
    std::string status;
    RecordMap records;
    CodeList codes;
    ConvertOfLoggerXml().analyzeMeasureResponseXml(
        response("<status>SUCCESS</status><responseData>" + items + "</responseData>"), status, "R", records, codes);
    std::vector<std::string> order;
    for (const auto& [key, record] : records) {
        EXPECT_EQ(record.at("value"), key);
        order.push_back(key);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "10", "11", "2", "3", "4", "5", "6", "7", "8", "9"}));
}

}  // namespace
