// The ECHONET Lite sections of logger.conf: values taken, defaults kept, entries left out.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <memory>

#include "loggerapp/EchonetConfig.h"

namespace {

using orvvpp::loggerapp::EchonetConfig;

// The settings as a start reads them from this text.
const orvvpp::loggerapp::LoggerSettings& rootOf(const std::string& json) {
    // The static keeps the parsed settings alive after return; the reference stays valid until the
    // next call replaces them.
    static std::unique_ptr<orvvpp::loggerapp::LoggerSettings> kept;
    kept = orvvpp::loggerapp::LoggerSettings::fromText(json);
    return *kept;
}

TEST(EchonetConfigTest, AnEmptyFileGivesTheDefaults) {
    const EchonetConfig config(rootOf("{}"));
    EXPECT_TRUE(config.errors().empty());
    // Defaults are a 3000 ms request timeout, 1 retry and a 600000 ms (ten-minute) discovery
    // interval.
    EXPECT_EQ(config.settings().requestTimeout.count(), 3000);
    EXPECT_EQ(config.settings().retries, 1u);
    EXPECT_EQ(config.settings().discoveryInterval.count(), 600000);
    EXPECT_EQ(config.settings().interface, "");
    EXPECT_TRUE(config.settings().pinned.empty());
    EXPECT_TRUE(config.points().empty());
}

TEST(EchonetConfigTest, ReadsEverySection) {
    // discovery_interval 300 and the point interval 30 become 300000 ms and 30000 ms, while
    // request_timeout 1500 stays 1500 ms. The serial "PV0001  " loses its trailing spaces, and the
    // point's device eoj comes from its classcode.
    const EchonetConfig config(rootOf(R"({
        "echonet": {"interface": "eth1", "request_timeout": 1500, "retries": 2, "discovery_interval": 300,
                    "maker_code": "0x00000B"},
        "echonet_devices": [{"address": "192.0.2.7", "eoj": "0x028801", "maker_code": "0x000005", "serial": ""}],
        "measurements": [{"id": "101", "name": "PV power", "unit": "kW", "branch": "1", "device": "1",
                          "interval": 30, "decoding": {"signed": true, "bytes": 4, "scale": 0.001},
                          "source": {"echonet": {"classcode": "0x027901", "makercode": "0x000005",
                                                 "serial": "PV0001  ", "epc": "0xE0"}}}]})"));
    // gtest evaluates the streamed message only on failure, so front() is never called on an empty
    // list.
    EXPECT_TRUE(config.errors().empty()) << config.errors().front();
    EXPECT_EQ(config.settings().interface, "eth1");
    EXPECT_EQ(config.settings().requestTimeout.count(), 1500);
    EXPECT_EQ(config.settings().retries, 2u);
    EXPECT_EQ(config.settings().discoveryInterval.count(), 300000);
    EXPECT_EQ(config.settings().makerCode, 0x00000Bu);
    ASSERT_EQ(config.settings().pinned.size(), 1u);
    EXPECT_EQ(config.settings().pinned[0].address, "192.0.2.7");
    EXPECT_EQ(config.settings().pinned[0].eoj, 0x028801u);
    ASSERT_EQ(config.points().size(), 1u);
    const auto& point = config.points()[0];
    EXPECT_EQ(point.point.id, "101");
    EXPECT_EQ(point.point.interval.count(), 30000);
    EXPECT_TRUE(point.point.decoding.isSigned);
    EXPECT_EQ(point.point.decoding.bytes, 4u);
    EXPECT_DOUBLE_EQ(point.point.decoding.scale, 0.001);
    EXPECT_EQ(point.device.eoj, 0x027901u);
    EXPECT_EQ(point.device.serial, "PV0001");
    EXPECT_EQ(point.epc, 0xE0);
}

TEST(EchonetConfigTest, AnOutOfRangeRowKeepsItsDefault) {
    // A request_timeout of 5 is outside the accepted range and a retries value given as a string
    // is not taken; both keep their defaults.
    const EchonetConfig config(rootOf(R"({"echonet": {"request_timeout": 5, "retries": "1"}})"));
    EXPECT_EQ(config.settings().requestTimeout.count(), 3000);
    EXPECT_EQ(config.settings().retries, 1u);
}

// One bad configuration: a text the single error line must contain, and how many pinned devices
// and points must still be kept.
struct BadCase {
    const char* name;
    std::string json;
    const char* error;  // part of the one error line
    std::size_t pinned;
    std::size_t points;
};

// Makes gtest print the row name instead of the raw bytes of the struct.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// Valid pieces of a point; each row below breaks exactly one thing around them.
const std::string POINT_HEAD = R"("id": "1", "name": "n", "unit": "u", "branch": "1", "device": "1")";
const std::string SOURCE = R"("source": {"echonet": {"classcode": "0x027901", "makercode": "0x000005", "serial": "S", "epc": "0xE0"}})";

// In OneBadOneGood the first point's id is a number, so only it is dropped and the second point is
// kept, which gives points 1.
const std::vector<BadCase> kBadCases = {
    {"MakerCodeShort", R"({"echonet": {"maker_code": "0x05"}})", "echonet.maker_code", 0, 0},
    {"DeviceAddressNotIpv4", R"({"echonet_devices": [{"address": "gw.local", "eoj": "0x028801", "maker_code": "0x000005"}]})",
     "echonet_devices[0].address", 0, 0},
    {"DeviceEojShort", R"({"echonet_devices": [{"address": "192.0.2.1", "eoj": "0x0288", "maker_code": "0x000005"}]})",
     "echonet_devices[0]", 0, 0},
    {"DevicesNotList", R"({"echonet_devices": {}})", "echonet_devices: not a list", 0, 0},
    {"PointWithoutId", R"({"measurements": [{"name": "n", )" + SOURCE + "}]}", "measurements[0].id", 0, 0},
    {"PointBadWidth", R"({"measurements": [{)" + POINT_HEAD + R"(, "decoding": {"bytes": 3}, )" + SOURCE + "}]}",
     "measurements[0].decoding", 0, 0},
    {"PointZeroScale", R"({"measurements": [{)" + POINT_HEAD + R"(, "decoding": {"scale": 0}, )" + SOURCE + "}]}",
     "measurements[0].decoding", 0, 0},
    {"PointNoSource", R"({"measurements": [{)" + POINT_HEAD + "}]}", "measurements[0].source", 0, 0},
    {"PointBadEpc", R"({"measurements": [{)" + POINT_HEAD +
                        R"(, "source": {"echonet": {"classcode": "0x027901", "makercode": "0x000005", "epc": "E"}}}]})",
     "measurements[0].source.echonet", 0, 0},
    {"PointIntervalZero", R"({"measurements": [{)" + POINT_HEAD + R"(, "interval": 0, )" + SOURCE + "}]}",
     "measurements[0].interval", 0, 0},
    {"OneBadOneGood", R"({"measurements": [{"id": 5}, {)" + POINT_HEAD + ", " + SOURCE + "}]}",
     "measurements[0].id", 0, 1},
};

class EchonetConfigBadTest : public testing::TestWithParam<BadCase> {};

TEST_P(EchonetConfigBadTest, NamesTheValueAndKeepsTheRest) {
    const BadCase& c = GetParam();
    const EchonetConfig config(rootOf(c.json));
    ASSERT_EQ(config.errors().size(), 1u);
    EXPECT_NE(config.errors()[0].find(c.error), std::string::npos) << config.errors()[0];
    EXPECT_EQ(config.settings().pinned.size(), c.pinned);
    EXPECT_EQ(config.points().size(), c.points);
    // Every row also leaves the unrelated request timeout at its default.
    EXPECT_EQ(config.settings().requestTimeout.count(), 3000);
}

// Each instance is named after its row.
INSTANTIATE_TEST_SUITE_P(Cases, EchonetConfigBadTest, testing::ValuesIn(kBadCases),
                         [](const testing::TestParamInfo<BadCase>& info) { return info.param.name; });

}  // namespace
