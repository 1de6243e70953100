// Reading the logger element of the system settings file from fixture files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "TestSupport.h"
#include "convert/ConvertOfLoggerXml.h"

namespace {

using orvvpp::cnvt::ConvertOfLoggerXml;
using ChannelTable = ConvertOfLoggerXml::ChannelTable;
using DataMap = ConvertOfLoggerXml::DataMap;
using RecordMap = ConvertOfLoggerXml::RecordMap;

// result is negative on failure in the rows below: -1 for a missing or unparsable file, -2 with no
// logger element, -3 with an empty or absent plantId. Otherwise it equals the number of device
// records. platform selects the record shape, four fields for tarolink and eight for both
// stonewake values.
struct SettingCase {
    std::string name;
    std::string fixture;
    std::string platform;
    int32_t result;
    RecordMap devices;
    ChannelTable channels;
};

class LoggerSetting : public ::testing::TestWithParam<SettingCase> {};

TEST_P(LoggerSetting, GivesDeviceRecordsAndChannelFlags) {
    const SettingCase& c = GetParam();
    RecordMap devices;
    ChannelTable channels;
    // fixturePath resolves the fixture's name to a file the reader opens itself.
    EXPECT_EQ(ConvertOfLoggerXml().analyzeLoggerSetting(vppcmd_test::fixturePath(c.fixture), devices, c.platform,
                                                        channels),
              c.result);
    EXPECT_EQ(devices, c.devices);
    EXPECT_EQ(channels, c.channels);
}

// The content of the file, already read, gives what the file gives.
TEST_P(LoggerSetting, TextGivesWhatTheFileGives) {
    const SettingCase& c = GetParam();
    std::ifstream in(vppcmd_test::fixturePath(c.fixture));
    // The missing-file row has no text to read, so it is skipped rather than expected to give -1.
    if (!in) {
        GTEST_SKIP() << "no file, no text";
    }
    std::stringstream text;
    text << in.rdbuf();
    RecordMap devices;
    ChannelTable channels;
    // The text reader must give the same code as the file reader, including -1 for the document
    // that is not well formed.
    EXPECT_EQ(ConvertOfLoggerXml().analyzeLoggerSettingText(text.str(), devices, c.platform, channels), c.result);
    EXPECT_EQ(devices, c.devices);
    EXPECT_EQ(channels, c.channels);
}

// Channel 1 and 2 are TCP (255, 254), 3 is serial (9600), 4 has no baudRate, 5 an empty one.
const ChannelTable FIVE_CHANNELS = {{"1", true}, {"2", true}, {"3", false}, {"5", false}};

// Device records are keyed "channel_address", as in 1_3. In one fixture, two records are keyed "1"
// and "2" with an empty address. Channel 4, with no baudRate, is absent from the table, and
// channel 5, with an empty one, is false. A file with channels but no addresses returns 0 and
// still fills the channel table.
INSTANTIATE_TEST_SUITE_P(
    Files, LoggerSetting,
    ::testing::Values(
        SettingCase{"MissingFile", "settings-does-not-exist.xml", "tarolink", -1, {}, {}},
        SettingCase{"NotWellFormed", "settings-not-well-formed.xml", "tarolink", -1, {}, {}},
        SettingCase{"NoLoggerElement", "settings-no-logger.xml", "tarolink", -2, {}, {}},
        SettingCase{"EmptyPlantId", "settings-empty-plantid.xml", "tarolink", -3, {}, {}},
        SettingCase{"NoPlantId", "settings-no-plantid.xml", "stonewake", -3, {}, {}},
        SettingCase{"TarolinkRecords",
                    "settings-devices-and-baud-rates.xml",
                    "tarolink",
                    2,
                    {{"1_3", {{"plantId", "PL01"}, {"deviceName", "PCS-A"}, {"type", "pcs"}, {"model", "M100"}}},
                     {"1_4", {{"plantId", "PL01"}, {"deviceName", "METER-B"}, {"type", ""}, {"model", ""}}}},
                    FIVE_CHANNELS},
        SettingCase{"StonewakeRecords",
                    "settings-devices-and-baud-rates.xml",
                    "stonewake-v2",
                    2,
                    {{"1_3",
                      {{"plantId", "PL01"},
                       {"loggerId", "LG01"},
                       {"channel", "1"},
                       {"address", "3"},
                       {"modbusAddress", "10"},
                       {"deviceName", "PCS-A"},
                       {"type", "pcs"},
                       {"model", "M100"}}},
                     {"1_4",
                      {{"plantId", "PL01"},
                       {"loggerId", "LG01"},
                       {"channel", "1"},
                       {"address", "4"},
                       {"modbusAddress", ""},
                       {"deviceName", "METER-B"},
                       {"type", ""},
                       {"model", ""}}}},
                    FIVE_CHANNELS},
        SettingCase{"AddressesWithoutNo",
                    "settings-addresses-without-no.xml",
                    "stonewake",
                    3,
                    {{"1",
                      {{"plantId", "PL01"},
                       {"loggerId", "LG01"},
                       {"channel", "7"},
                       {"address", ""},
                       {"modbusAddress", ""},
                       {"deviceName", "A"},
                       {"type", ""},
                       {"model", ""}}},
                     {"2",
                      {{"plantId", "PL01"},
                       {"loggerId", "LG01"},
                       {"channel", "7"},
                       {"address", ""},
                       {"modbusAddress", ""},
                       {"deviceName", "B"},
                       {"type", ""},
                       {"model", ""}}},
                     {"7_9",
                      {{"plantId", "PL01"},
                       {"loggerId", "LG01"},
                       {"channel", "7"},
                       {"address", "9"},
                       {"modbusAddress", ""},
                       {"deviceName", "C"},
                       {"type", ""},
                       {"model", ""}}}},
                    {}},
        SettingCase{"ChannelsWithoutAddresses", "settings-channels-without-addresses.xml", "stonewake", 0, {},
                    {{"1", true}}}),
    [](const auto& info) { return info.param.name; });

// Both maps are prefilled. After a failing read (-2 or -3), each must equal its prefilled copy, so
// nothing was added or cleared.
TEST(LoggerSetting, FailuresLeaveTheOutMapsAsTheyWere) {
    const RecordMap devices = {{"old", {{"plantId", "X"}}}};
    const ChannelTable channels = {{"9", true}};
    for (const char* fixture : {"settings-no-logger.xml", "settings-empty-plantid.xml"}) {
        RecordMap outDevices = devices;
        ChannelTable outChannels = channels;
        EXPECT_LT(ConvertOfLoggerXml().analyzeLoggerSetting(vppcmd_test::fixturePath(fixture), outDevices,
                                                            "tarolink", outChannels),
                  0);
        EXPECT_EQ(outDevices, devices) << fixture;
        EXPECT_EQ(outChannels, channels) << fixture;
    }
}

TEST(LoggerSetting, TextThatIsNoDocumentIsUnreadable) {
    // The third text is built with an explicit length of 5, because the char pointer constructor
    // would stop at the leading NUL. Read that way, it holds a NUL byte ahead of <a/>.
    for (const std::string& text : {std::string(), std::string("<logger plantId=\"P\">"), std::string("\0<a/>", 5)}) {
        RecordMap devices;
        ChannelTable channels;
        EXPECT_EQ(ConvertOfLoggerXml().analyzeLoggerSettingText(text, devices, "tarolink", channels),
                  ConvertOfLoggerXml::SETTING_UNREADABLE);
    }
}

}  // namespace
