// The start's check of libmosquitto: the CONNECT parser, a changed library named, and its fall-back at setup.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "MosquittoBroker.h"
#include "MqttifFixture.h"
#include "mqttif.h"
#include "mqttif_internal.h"
#include "mqttif_selftest.h"

namespace vppcmd_test {
namespace {

using mqttif::Config;
using mqttif::ProtocolVersion;
using mqttif::SelfTestHook;
using mqttif::SelfTestResult;

// A CONNECT of `level` with the given properties (v5) and a short client id.
std::string connectPacket(int level, const std::string& properties) {
    // Builds the body as the MQTT standard lays it out: the protocol name "MQTT" with its two-byte
    // length, the level, connect flags 0x02 and a keep-alive of 0x003c (60 s), which puts the
    // level at byte 8 and, for level 5, the property length at byte 12 of the whole packet.
    std::string body = std::string("\0\4MQTT", 6) + static_cast<char>(level) + '\2' + std::string("\0\x3c", 2);
    // Only level 5 carries properties; the length is written as one byte, which matches MQTT's
    // variable byte integer only while it stays below 128.
    if (level == 5) {
        body += static_cast<char>(properties.size()) + properties;
    }
    // A two-byte length and the client id "gw" close the body, so connectPacket(4, "") has a
    // 14-byte body and 16 bytes in all, and connectPacket(5, expiry + maxSize) has 10 property
    // bytes, a 25-byte body and 27 bytes in all.
    body += std::string("\0\2gw", 4);
    // 0x10 is the CONNECT packet type; the remaining length is again one byte, so bodies must stay
    // below 128 bytes.
    return std::string(1, '\x10') + static_cast<char>(body.size()) + body;
}

// Big-endian four bytes, as MQTT encodes four-byte integers: u32(3600) gives 00 00 0E 10.
std::string u32(unsigned value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// Every problem is followed by "|", so no problems give "" and one gives "text|", which lets a
// test compare the whole list as one string.
std::string joined(const std::vector<std::string>& problems) {
    std::string text;
    for (const auto& p : problems) {
        text += p + "|";
    }
    return text;
}

// The packets of these tests are short: a remaining length of one byte, the level at byte 8 and
// the property length of MQTT 5 at byte 12.
void stripProperties(std::string& packet) {
    // A remaining length of 0x80 or more would take two bytes and move every offset used below;
    // the ASSERT ends the hook early in that case.
    ASSERT_LT(static_cast<unsigned char>(packet[1]), 0x80);
    // A level 4 packet has no properties and is left as it is.
    if (packet[8] == 5) {
        // For the 27-byte v5 packet of the parser test this is 10; the bytes 13 to 22 are removed,
        // byte 12 becomes 0 and the remaining length drops from 25 to 15.
        const char length = packet[12];
        packet.erase(13, static_cast<std::size_t>(length));
        packet[12] = 0;
        packet[1] = static_cast<char>(packet[1] - length);
    }
}

// maxPacketSize is fixed at 262144, the size the expected messages of these tests name.
Config configFor(ProtocolVersion version, int sessionExpiry) {
    Config config;
    config.protocolVersion = version;
    config.sessionExpiry = sessionExpiry;
    config.maxPacketSize = 262144;
    return config;
}

class MqttifSelfTest : public MqttifTest {
protected:
    // Clears any hook a test installed, so a changed library does not carry into later tests.
    void TearDown() override {
        mqttif::setSelfTestHook({});
        MqttifTest::TearDown();
    }
};

TEST(MqttifSelfTestParser, NamesEachMismatchOfAConnect) {
    // A Session Expiry Interval property (identifier 0x11) with the value 3600 the parser is told
    // to expect.
    const std::string expiry = std::string("\x11") + u32(3600);
    // A Maximum Packet Size property (identifier 0x27) with 262144, the size passed to
    // connectProblems below.
    const std::string maxSize = std::string("\x27") + u32(262144);
    struct Case {
        std::string packet;
        bool v311;
        std::string expected;  // the problems joined, "" for none
    };
    // Cases in order: a correct v5 packet; extra properties ahead of the checked ones; a correct
    // 3.1.1 packet; each level sent for the other version; v5 with no properties; a wrong expiry;
    // an unknown property identifier; a packet cut inside its properties (15 of 27 bytes); a
    // packet of another type; and no bytes at all.
    const Case cases[] = {
        {connectPacket(5, expiry + maxSize), false, ""},
        // Other properties of the library's own are read past.
        {connectPacket(5, std::string("\x21\0\x14", 3) + maxSize + expiry), false, ""},
        {connectPacket(4, ""), true, ""},
        {connectPacket(4, ""), false, "protocol level 4, expected 5|"},
        {connectPacket(5, ""), true, "protocol level 5, expected 4|"},
        {connectPacket(5, ""), false,
         "no Session Expiry Interval (expected 3600)|no Maximum Packet Size (expected 262144)|"},
        {connectPacket(5, std::string("\x11") + u32(60) + maxSize), false,
         "Session Expiry Interval 60, expected 3600|"},
        {connectPacket(5, std::string("\x7f\0", 2) + expiry), false, "CONNECT properties unreadable|"},
        {connectPacket(5, expiry + maxSize).substr(0, 15), false, "CONNECT properties unreadable|"},
        {std::string("\x20\x02\0\0", 4), false, "no MQTT CONNECT packet|"},
        {"", false, "no MQTT CONNECT packet|"},
    };
    // The packet is printed with each failure because a mismatch in one byte does not show in the
    // expected text.
    for (const Case& c : cases) {
        // The arguments after the packet are whether 3.1.1 is expected, then the expiry and the
        // maximum packet size the CONNECT must carry.
        EXPECT_EQ(joined(mqttif::connectProblems(c.packet, c.v311, 3600, 262144)), c.expected)
            << testing::PrintToString(c.packet);
    }
    // Without a session expiry none may be sent.
    EXPECT_EQ(joined(mqttif::connectProblems(connectPacket(5, expiry + maxSize), false, 0, 262144)),
              "Session Expiry Interval 3600 sent, none expected|");
}

// Runs the check against the real library with automatic, v5 and v311 settings; none may report a
// problem or ask for either fall-back, including v5 with a session expiry of 0.
TEST_F(MqttifSelfTest, PassesWithTheInstalledLibrary) {
    for (const Config& config : {configFor(ProtocolVersion::automatic, 3600), configFor(ProtocolVersion::v5, 0),
                                 configFor(ProtocolVersion::v311, 3600)}) {
        const SelfTestResult result = mqttif::runSelfTest(config);
        // ran is false with a reason in notRun when the check could not finish, so a problem-free
        // result alone would prove nothing.
        ASSERT_TRUE(result.ran) << result.notRun;
        EXPECT_EQ(joined(result.problems), "") << mqttif::protocolVersionName(config.protocolVersion);
        EXPECT_FALSE(result.useV311);
        EXPECT_FALSE(result.dupUnreadable);
    }
}

// Each case installs a hook that changes what the check sees and expects the named problem, the
// two fall-back flags and the text of the fall-back taken.
TEST_F(MqttifSelfTest, AChangedLibraryIsNamedWithItsFallBack) {
    struct Case {
        const char* what;
        SelfTestHook hook;
        std::string problem;
        bool useV311;
        bool dupUnreadable;
        std::string fallBack;
    };
    // Returning false for every line that names PUBLISH is what the DUP case uses to make the
    // check see no DUP flag.
    const auto dropPublishLines = [](const char* line) {
        return std::string(line).find("PUBLISH") == std::string::npos;
    };
    // The level 4 hook changes only packets at level 5, so the 3.1.1 CONNECT stays correct; the
    // level 5 hook sets every packet to 5, so only the 3.1.1 CONNECT is wrong, and that case
    // expects a warning instead of useV311.
    const Case cases[] = {
        {"properties dropped", {stripProperties, nullptr}, "MQTT 5 CONNECT: no Session Expiry Interval (expected 3600)",
         true, false, "MQTT 3.1.1 for every broker"},
        {"level 4 for MQTT 5", {[](std::string& p) { p[8] = p[8] == 5 ? 4 : p[8]; }, nullptr},
         "MQTT 5 CONNECT: protocol level 4, expected 5", true, false, "MQTT 3.1.1 for every broker"},
        {"level 5 for MQTT 3.1.1", {[](std::string& p) { p[8] = 5; }, nullptr},
         "MQTT 3.1.1 CONNECT: protocol level 5, expected 4", false, false, "may not be reachable with MQTT 3.1.1"},
        {"DUP lines gone", {nullptr, dropPublishLines}, "DUP flag not read for a PUBLISH with DUP set", false, true,
         "taken as a redelivery"},
    };
    for (const Case& c : cases) {
        // Each case replaces the hook of the one before; TearDown clears the last.
        mqttif::setSelfTestHook(c.hook);
        const SelfTestResult result = mqttif::runSelfTest(configFor(ProtocolVersion::automatic, 3600));
        ASSERT_TRUE(result.ran) << result.notRun;
        // Only a substring is checked, since the check may add other problems to the list.
        EXPECT_NE(joined(result.problems).find(c.problem), std::string::npos)
            << c.what << ": " << joined(result.problems);
        EXPECT_EQ(result.useV311, c.useV311) << c.what;
        EXPECT_EQ(result.dupUnreadable, c.dupUnreadable) << c.what;
        EXPECT_NE(result.fallBack.find(c.fallBack), std::string::npos) << c.what << ": " << result.fallBack;
    }
}

// A start slowed past the budget has shown nothing wrong: no fall-back is taken for it.
TEST_F(MqttifSelfTest, ARunThatOutlastsItsBudgetChangesNothing) {
    // Only the first line is delayed, by the budget plus 200 ms; every later line passes
    // unchanged.
    bool slept = false;
    mqttif::setSelfTestHook({nullptr, [&slept](const char*) {
                                 if (!slept) {
                                     slept = true;
                                     std::this_thread::sleep_for(mqttif::SELF_TEST_BUDGET + std::chrono::milliseconds(200));
                                 }
                                 return true;
                             }});
    const SelfTestResult result = mqttif::runSelfTest(configFor(ProtocolVersion::automatic, 3600));
    // A run that exceeds the budget reports that it did not run instead of reporting problems, and
    // sets neither fall-back.
    EXPECT_FALSE(result.ran);
    EXPECT_EQ(result.notRun, "no answer within 2 s");
    EXPECT_TRUE(result.problems.empty()) << joined(result.problems);
    EXPECT_FALSE(result.useV311);
    EXPECT_FALSE(result.dupUnreadable);
}

// At setup: one error line, the counter, the note in the status, and the connect with 3.1.1;
// the next start without the fault has none of them.
TEST_F(MqttifSelfTest, AMismatchAtSetupFallsBackAndIsCountedAndShown) {
    // The session needs a broker to connect to with the 3.1.1 fall-back.
    MosquittoBroker broker;
    useConfig(broker.uri(), R"("session_expiry": 3600)");
    mqttif::setSelfTestHook({stripProperties, nullptr});
    // Capture starts before openSession so the error line written during setup is caught.
    testing::internal::CaptureStderr();
    openSession();
    mqttif_stats stats{};
    ASSERT_EQ(mqttif_getStats(&stats), 0);
    EXPECT_EQ(stats.selftest_failures, 1U);
    const std::string status = mqttif::statusText();
    // destroy runs before the capture ends, so anything written while the session closes is in err
    // too.
    destroy();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "libmosquitto self-test failed: MQTT 5 CONNECT: no Session Expiry Interval";
    const std::size_t at = err.find(line);
    // The line must appear exactly once: a second search starting one byte after the first hit
    // must find nothing.
    EXPECT_TRUE(at != std::string::npos && err.find(line, at + 1) == std::string::npos) << err;
    EXPECT_NE(err.find("(MQTT 3.1.1)"), std::string::npos) << err;
    EXPECT_NE(status.find("; libmosquitto self-test failed, fall-back in use: MQTT 3.1.1"), std::string::npos)
        << status;

    // With the hook cleared the next start must reset the counter to 0 and drop the note from the
    // status.
    mqttif::setSelfTestHook({});
    openSession();
    ASSERT_EQ(mqttif_getStats(&stats), 0);
    EXPECT_EQ(stats.selftest_failures, 0U);
    EXPECT_EQ(mqttif::statusText().find("self-test"), std::string::npos) << mqttif::statusText();
    destroy();  // before the broker ends
}

}  // namespace
}  // namespace vppcmd_test
