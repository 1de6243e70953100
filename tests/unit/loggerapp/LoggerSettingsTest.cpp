// logger.conf: defaults, the range policy (a refused value keeps its default and is named), loopback and reload differences.
#include <string>

#include <gtest/gtest.h>

#include "loggerapp/LoggerConfigCheck.h"
#include "loggerapp/LoggerSettings.h"

namespace {

using orvvpp::data::SettingsFileResult;
using orvvpp::loggerapp::LoggerSettings;
namespace lkeys = orvvpp::loggerapp::lkeys;

// A default-constructed LoggerSettings reads no file; these are the values it gives.
TEST(LoggerSettings, DefaultsServeTheDaemonsDefaultUrl) {
    const LoggerSettings settings;
    const auto front = settings.frontSettings();
    EXPECT_EQ(front.address, "127.0.0.1");
    EXPECT_EQ(front.port, 8082);
    EXPECT_EQ(front.path, "/");
    EXPECT_EQ(front.maxBodyBytes, 65536u);
    EXPECT_FALSE(settings.listensBeyondLoopback());
    EXPECT_EQ(settings.logFilePath(), "/var/local/orvlog/vpplogger.log");
}

// One row: name becomes the test name, json is the whole logger.conf text, and key and reason are
// what the single ignored entry must say.
struct BadValue {
    const char* name;
    const char* json;
    const char* key;
    const char* reason;
};

class BadValues : public ::testing::TestWithParam<BadValue> {};

// Each text parses as a JSON object, so the file counts as Read even though one value is refused.
// An empty difference from the defaults shows that the refused value left the default in place.
TEST_P(BadValues, KeepTheDefaultAndAreNamed) {
    const auto settings = LoggerSettings::fromText(GetParam().json);
    ASSERT_EQ(settings->fileResult(), SettingsFileResult::Read);
    ASSERT_EQ(settings->ignored().size(), 1u);
    EXPECT_EQ(settings->ignored()[0].key, GetParam().key);
    EXPECT_EQ(settings->ignored()[0].reason, GetParam().reason);
    const LoggerSettings defaults;
    EXPECT_TRUE(settings->differences(defaults).empty());
}

// The rows cover a range miss, a wrong JSON type, an unknown key, an unknown section and a section
// that is not an object. For the last two rows the ignored key is the section name alone.
INSTANTIATE_TEST_SUITE_P(
    Table, BadValues,
    ::testing::Values(
        BadValue{"PortTooHigh", R"({"front": {"port": 70000}})", "front.port", "must be from 0 to 65535, found 70000"},
        BadValue{"PortAsText", R"({"front": {"port": "8082"}})", "front.port",
                 "expected a number, found a string \"8082\""},
        BadValue{"BodyTooSmall", R"({"front": {"max_body_bytes": 10}})", "front.max_body_bytes",
                 "must be from 1024 to 16777216, found 10"},
        BadValue{"LevelTooHigh", R"({"log": {"log_level": 9}})", "log.log_level", "must be from 0 to 6, found 9"},
        BadValue{"UnknownKey", R"({"front": {"prot": 1}})", "front.prot", "unknown key"},
        BadValue{"UnknownSection", R"({"fronts": {}})", "fronts", "unknown key"},
        BadValue{"SectionNotObject", R"({"log": 3})", "log", "expected an object, found a number 3"}),
    [](const ::testing::TestParamInfo<BadValue>& info) { return std::string(info.param.name); });

// Each kind of unusable input gives its own file result: broken JSON, JSON that is not an object,
// and a path that cannot be opened.
TEST(LoggerSettings, UnusableTextsKeepEveryDefault) {
    EXPECT_EQ(LoggerSettings::fromText("{")->fileResult(), SettingsFileResult::NotJson);
    EXPECT_EQ(LoggerSettings::fromText("[1]")->fileResult(), SettingsFileResult::NotObject);
    EXPECT_EQ(LoggerSettings::fromFile("/nonexistent/logger.conf")->fileResult(), SettingsFileResult::CannotOpen);
}

TEST(LoggerSettings, NonLoopbackAddressesAreWarnedAbout) {
    // beyond is the expected listensBeyondLoopback result; error is whether loggerProblems marks
    // front.address as an error rather than a warning.
    struct Case {
        const char* address;
        bool beyond;
        bool error;
    };
    // Any 127.x.y.z address and ::1 count as loopback, and the wildcard and other addresses do
    // not. localhost, a name, is both beyond loopback and an error.
    for (const Case& c : {Case{"127.0.0.1", false, false}, Case{"127.1.2.3", false, false}, Case{"::1", false, false},
                          Case{"0.0.0.0", true, false}, Case{"192.0.2.1", true, false}, Case{"::", true, false},
                          Case{"localhost", true, true}}) {
        const auto settings =
            LoggerSettings::fromText(std::string(R"({"front": {"address": ")") + c.address + "\"}}");
        EXPECT_EQ(settings->listensBeyondLoopback(), c.beyond) << c.address;
        bool warned = false;
        bool failed = false;
        // Only problems about front.address count, and each one sets either the error flag or the
        // warning flag.
        for (const auto& problem : orvvpp::loggerapp::loggerProblems(*settings)) {
            if (problem.key == "front.address") {
                (problem.error ? failed : warned) = true;
            }
        }
        // A warning is expected only for a non-loopback address that is not already an error, so
        // localhost gives an error and no warning.
        EXPECT_EQ(warned, c.beyond && !c.error) << c.address;
        EXPECT_EQ(failed, c.error) << c.address;
    }
}

TEST(LoggerSettings, DifferencesNameTheChangedRows) {
    // before and after differ in max_in_flight (4 against 8) and in port (default against 9000).
    // log_level is 1 in both, so it must not be named.
    const auto before = LoggerSettings::fromText(R"({"front": {"max_in_flight": 4}, "log": {"log_level": 1}})");
    const auto after = LoggerSettings::fromText(R"({"front": {"max_in_flight": 8, "port": 9000}, "log": {"log_level": 1}})");
    std::vector<std::string> names;
    for (const auto* key : before->differences(*after)) {
        names.push_back(orvvpp::data::rules::qualifiedName(*key));
    }
    // The expected order puts front.port first, although max_in_flight comes first in both texts,
    // so differences does not follow the JSON order.
    EXPECT_EQ(names, (std::vector<std::string>{"front.port", "front.max_in_flight"}));
    // number gives the value taken from the text for a key.
    EXPECT_EQ(after->number(lkeys::front_max_in_flight), 8);
}

}  // namespace
