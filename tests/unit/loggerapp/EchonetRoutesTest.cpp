// The ECHONET Lite routes: malformed fields refused by name before any frame, outcome codes.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "front/RefusalCode.h"
#include "loggerapp/EchonetRoutes.h"

namespace {

using namespace orvvpp;

// One request: its data, whether it is a write or a read, and the code and field expected in the
// answer.
struct FieldCase {
    const char* name;
    std::map<std::string, std::string> data;
    bool write;
    const char* code;
    const char* field;
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

// From the row names below, key "1" is the class code, "2" the maker code and "4" the EPC; "3"
// holds the serial and "5" is the value to write.
const std::map<std::string, std::string> PV = {{"1", "0x027901"}, {"2", "0x000005"}, {"3", "PV0001"}, {"4", "0xE0"}};

// Takes the map by value, so PV itself is never changed; a null value removes the key.
std::map<std::string, std::string> with(std::map<std::string, std::string> data, const std::string& key,
                                        const char* value) {
    if (value == nullptr) {
        data.erase(key);
    } else {
        data[key] = value;
    }
    return data;
}

const std::vector<FieldCase> kFieldCases = {
    {"ClassCodeFiveDigits", with(PV, "1", "0x02790"), false, front::code::BAD_FIELD, "1"},
    {"ClassCodeMissing", with(PV, "1", nullptr), false, front::code::MISSING_FIELD, "1"},
    {"MakerCodeNotHex", with(PV, "2", "0x00000G"), false, front::code::BAD_FIELD, "2"},
    {"EpcThreeDigits", with(PV, "4", "0xE00"), false, front::code::BAD_FIELD, "4"},
    {"EpcMissing", with(PV, "4", nullptr), false, front::code::MISSING_FIELD, "4"},
    {"SetValueOddLength", with(PV, "5", "0x310"), true, front::code::BAD_FIELD, "5"},
    {"SetValueMissing", PV, true, front::code::MISSING_FIELD, "5"},
    // Well-formed, but the service is not running: nothing is sent.
    {"ReadWhileStopped", PV, false, "STOPPED", ""},
    {"WriteWhileStopped", with(PV, "5", "0x31"), true, "STOPPED", ""},
};

class EchonetRoutesTest : public testing::TestWithParam<FieldCase> {};

TEST_P(EchonetRoutesTest, RefusesWithTheCodeAndField) {
    const FieldCase& c = GetParam();
    auto logger = std::make_shared<spdlog::logger>("routes-test", std::make_shared<spdlog::sinks::null_sink_mt>());
    // Default settings, no configured points and a service never started, so a well-formed request
    // can only end in STOPPED.
    loggerapp::EchonetRoutes routes(echonet::EchonetSettings(), {}, logger);
    front::Request request;
    request.command = c.write ? "WriteToEchonetDevice" : "ReadFromEchonetDevice";
    request.data = c.data;
    std::optional<front::Response> answer;
    // The completion just stores the response.
    front::Completion done([&answer](front::Response response) { answer = std::move(response); });
    if (c.write) {
        routes.write(request, done);
    } else {
        routes.read(request, done);
    }
    // The answer must already be set when read or write returns, so these refusals are given
    // before the call returns.
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->succeeded());
    EXPECT_EQ(answer->code, c.code);
    EXPECT_EQ(answer->field, c.field);
}

INSTANTIATE_TEST_SUITE_P(Cases, EchonetRoutesTest, testing::ValuesIn(kFieldCases),
                         [](const testing::TestParamInfo<FieldCase>& info) { return info.param.name; });

TEST(EchonetRoutesOutcomeTest, EachFailureHasItsCode) {
    using echonet::Outcome;
    // The backend's Refused outcome is answered as "SNA".
    const std::vector<std::pair<Outcome::Kind, const char*>> cases = {
        {Outcome::DeviceNotFound, "DEVICE_NOT_FOUND"}, {Outcome::EpcNotListed, "EPC_NOT_LISTED"},
        {Outcome::Timeout, "TIMEOUT"},                 {Outcome::Refused, "SNA"},
        {Outcome::Overloaded, "OVERLOADED"},           {Outcome::Stopped, "STOPPED"}};
    for (const auto& [kind, code] : cases) {
        const front::Response response = loggerapp::failureOf(kind);
        EXPECT_FALSE(response.succeeded());
        EXPECT_EQ(response.code, code);
        // Only EpcNotListed names a field: "4", the EPC key.
        EXPECT_EQ(response.field, kind == Outcome::EpcNotListed ? "4" : "");
    }
}

}  // namespace
