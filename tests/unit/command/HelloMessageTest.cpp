// The hello: the gateway's description from the settings, the system settings file and the package list.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CommandLogLines.h"
#include "TestSupport.h"
#include "command/HelloMessage.h"
#include "data/SettingData.h"

using orvvpp::command::HelloMessage;
using orvvpp::data::SettingData;
using vppcmd_test::CapturedLog;
using vppcmd_test::fixturePath;
using vppcmd_test::TempDir;

namespace {

// What the fixed time source in output() is formatted to in the hello's timestamp.
const char* const TIMESTAMP = "2026-01-02T03:04:05.000007Z";

// Deleting the SettingData singleton after each test makes the next test load its own settings
// file instead of reusing this one.
class HelloMessageTest : public ::testing::Test {
protected:
    void TearDown() override { SettingData::deleteInstance(); }

    // Settings for `platform` with the SSID generator printing `ssid` and the given files.
    void configure(const std::string& platform, const std::string& ssid, const std::string& systemXml,
                   const std::string& appver = "-rider") {
        // The substrate command echoes "SUB-1", which appears as sscode. The SSID command prints
        // `ssid` from inside single quotes, so the text must hold no quote, and an empty ssid
        // prints nothing.
        vppcmd_test::useSettings(dir, R"({"cmd_substrate_code":"echo SUB-1","cmd_ssid_generater":"printf ')" + ssid +
                                          R"('","mqtt":{"platform":")" + platform +
                                          R"("},"hello":{"systemsetting_xml":")" + systemXml +
                                          R"(","appver":")" + appver + R"("}})");
    }

    // Builds a hello from an empty element with a pinned clock and returns the message text; an
    // empty string means the hello is not sent.
    std::string output() {
        HelloMessage hello(picojson::object{});
        hello.setTimeSource([] { return timeval{1767323045, 7}; });
        return hello.getOutputData();
    }

    CapturedLog log;
    TempDir dir;
};

// One line per installed instance, as dpkg -l lists them: a multiarch machine may have the
// package for several architectures.
std::string installedVersion(const std::string& package) {
    std::string out;
    int status = 0;
    // dpkg-query prints each matching installed version with a line end; the last one is dropped
    // to match how the hello reports vppifversion.
    SettingData::ExecCmd(("dpkg-query -W -f='${Version}\\n' " + package).c_str(), out, status);
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

}  // namespace

// Stonewake lists address, channel, loggerid and modbusaddress for each machine, and has no ssid
// member. The device with an empty modbusAddress is listed without modbusaddress. Producing the
// hello also fills the TCP channel table from the file, which the isTcpChannel checks read.
TEST_F(HelloMessageTest, StonewakeReportsFullMachinesAndNoSsid) {
    configure("stonewake", "", fixturePath("settings-devices-and-baud-rates.xml"));
    EXPECT_EQ(output(),
              std::string(R"({"timestamp":")") + TIMESTAMP + R"(","values":[{"commandtype":"hello","machine":[)" +
                  R"({"address":3,"channel":1,"loggerid":"LG01","machinetype":"pcs","modbusaddress":10,"model":"M100",)" +
                  R"("plantid":"PL01","serial":"PCS-A"},)" +
                  R"({"address":4,"channel":1,"loggerid":"LG01","machinetype":"","model":"","plantid":"PL01",)" +
                  R"("serial":"METER-B"}],"sscode":"SUB-1","type":"hello","vppifversion":""}]})");
    // The empty modbusAddress has no number to send.
    EXPECT_TRUE(log.contains("device 1_4 : modbusAddress is not a number"));

    auto* s = SettingData::getInstance();
    EXPECT_TRUE(s->isTcpChannel("1"));
    EXPECT_TRUE(s->isTcpChannel("2"));
    EXPECT_FALSE(s->isTcpChannel("3"));
    EXPECT_FALSE(s->isTcpChannel("4"));
}

// Tarolink machines carry only machinetype, model, plantid and serial, and the reply adds the
// generator's ssid.
TEST_F(HelloMessageTest, TarolinkReportsShortMachinesAndTheSsid) {
    configure("tarolink", "AP-9", fixturePath("settings-devices-and-baud-rates.xml"));
    EXPECT_EQ(output(), std::string(R"({"timestamp":")") + TIMESTAMP +
                            R"(","values":[{"commandtype":"hello","machine":[)" +
                            R"({"machinetype":"pcs","model":"M100","plantid":"PL01","serial":"PCS-A"},)" +
                            R"({"machinetype":"","model":"","plantid":"PL01","serial":"METER-B"}],)" +
                            R"("sscode":"SUB-1","ssid":"AP-9","type":"hello","vppifversion":""}]})");
}

// Each case gives empty output and a debug line: an empty ssid on tarolink, or no plantId from a
// missing file, a file without a logger, or an empty plantId.
TEST_F(HelloMessageTest, IncompleteDescriptionsSendNothing) {
    struct Case {
        const char* platform;
        const char* ssid;
        std::string file;
        std::string line;
        bool channelOneIsTcp;
    };
    const Case cases[] = {
        {"tarolink", "", fixturePath("settings-devices-and-baud-rates.xml"),
         "D : [HelloMessage.cpp]  in getOutputData : Cannot get ssid", true},
        {"stonewake", "", dir.path() + "/missing.xml",
         "D : [HelloMessage.cpp]  in getOutputData : Cannot get plantID from SystemSettinXml", false},
        {"stonewake", "", fixturePath("settings-no-logger.xml"),
         "D : [HelloMessage.cpp]  in getOutputData : Cannot get plantID from SystemSettinXml", false},
        {"stonewake", "", fixturePath("settings-empty-plantid.xml"),
         "D : [HelloMessage.cpp]  in getOutputData : Cannot get plantID from SystemSettinXml", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        configure(c.platform, c.ssid, c.file);
        // Marking channel 1 as TCP before each run lets the later check show whether the hello
        // replaced the table.
        SettingData::getInstance()->setChannelTcpList({{"1", true}});
        log.clear();
        EXPECT_EQ(output(), "");
        EXPECT_THAT(vppcmd_test::linesWithoutNumbers(log), ::testing::Contains(c.line));
        // The table is replaced on every hello, by an empty one when the file gave none.
        EXPECT_EQ(SettingData::getInstance()->isTcpChannel("1"), c.channelOneIsTcp);
    }
}

// A channel with no addresses adds no machine, but it still enters the TCP channel table.
TEST_F(HelloMessageTest, ChannelsWithoutAddressesGiveAnEmptyMachineArray) {
    configure("stonewake", "", fixturePath("settings-channels-without-addresses.xml"));
    const std::string out = output();
    EXPECT_NE(out.find(R"("machine":[])"), std::string::npos) << out;
    EXPECT_TRUE(SettingData::getInstance()->isTcpChannel("1"));
}

// vppifversion holds the installed versions of packages matching appver, checked against
// dpkg-query for the same packages.
TEST_F(HelloMessageTest, PackageVersionComesFromThePackageList) {
    struct Case {
        std::string appver;
        std::string version;
    };
    const Case cases[] = {
        {"libgtest-dev", installedVersion("libgtest-dev")},
        // Two matching lines give both versions, one line end between them.
        {"libgmock-dev\\\\|libgtest-dev", installedVersion("libgmock-dev") + "\n" + installedVersion("libgtest-dev")},
        // A leading dash is a pattern, not grep options.
        {"-no-such-package", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appver);
        configure("stonewake", "", fixturePath("settings-channels-without-addresses.xml"), c.appver);
        const std::string out = output();
        picojson::value v;
        ASSERT_TRUE(picojson::parse(v, out).empty()) << out;
        EXPECT_EQ(v.get("values").get(0).get("vppifversion").get<std::string>(), c.version);
    }
}

// packageQuery must keep a quote inside the pattern from ending the quoting. The command runs with
// empty output, and the marker file touch would create never appears.
TEST_F(HelloMessageTest, PackagePatternNeverReachesTheShellAsCode) {
    const std::string marker = dir.path() + "/injected";
    std::string out;
    int status = 0;
    ASSERT_TRUE(SettingData::ExecCmd(HelloMessage::packageQuery("x'; touch " + marker + "; echo '").c_str(), out, status));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(std::ifstream(marker).good());
}

// Per the expected output, blanks around a number are skipped (" 2 " gives 2, the indented 10
// gives 10), and reading stops at the first non-digit ("7x" gives 7).
TEST_F(HelloMessageTest, MachineNumbersAreReadLikeTheStandardConversion) {
    const std::string xml = dir.write("SystemSetting.xml", R"(<logger loggerId="LG" plantId="PL"><channelList>
      <channel no=" 2 "><addressList>
        <address no="7x"><modbusAddress>
          10
        </modbusAddress></address>
        <address no="8"><modbusAddress>1e999</modbusAddress></address>
      </addressList></channel></channelList></logger>)");
    configure("stonewake", "", xml);
    picojson::value v;
    ASSERT_TRUE(picojson::parse(v, output()).empty());
    const auto& machines = v.get("values").get(0).get("machine");
    EXPECT_EQ(machines.get(0).serialize(),
              R"({"address":7,"channel":2,"loggerid":"LG","machinetype":"","modbusaddress":10,"model":"",)"
              R"("plantid":"PL","serial":""})");
    // A reading beyond the double range has no JSON number: the member is left out.
    EXPECT_FALSE(machines.get(1).contains("modbusaddress"));
    EXPECT_TRUE(log.contains("modbusAddress is not a number -> \"1e999\""));
}
