// UpperConnectionManager against a real mosquitto: the set-up steps, their log lines, sending.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "MosquittoBroker.h"
#include "MqttTestClient.h"
#include "TestSupport.h"
#include "conn/UpperConnectionManager.h"
#include "mqttif.h"

namespace vppcmd_test {
namespace {

using orvvpp::conn::UpperConnectionManager;

// Each test gets its own broker, temporary directory and captured log; the configuration path is a
// process-wide setting of the MQTT layer.
class UpperConnectionManagerTest : public testing::Test {
protected:
    // MQTTIF_CONF is removed from the environment before the test file is selected.
    void SetUp() override {
        unsetenv("MQTTIF_CONF");
        useMqttConfig("");
    }
    // Resetting the path to null keeps the next test from reading this test's file after its
    // directory is gone.
    void TearDown() override { mqttif_setConfigPath(nullptr); }

    // Selects an MQTT layer configuration for the test broker with the extra JSON members.
    void useMqttConfig(const std::string& members) {
        // With no extra members the configuration ends after the topics; otherwise they are
        // appended after a comma.
        const std::string json = "{\"broker_uri\": \"" + _broker.uri() + "\", \"connect_timeout\": 5, " +
                                 "\"topic_pub\": \"gw/out\", \"topic_sub\": \"gw/in\"" +
                                 (members.empty() ? "" : ", " + members) + "}";
        // The layer is pointed at the file just written into the temporary directory.
        mqttif_setConfigPath(_dir.write("mqttif.conf", json).c_str());
    }

    // True when a captured line matches `pattern` as a whole ("[file:line]" given as a regex).
    bool hasLine(const std::string& pattern) const {
        // regex_match must cover the whole line, so a pattern matching only part of a line fails.
        const std::regex re(pattern);
        for (const auto& line : _log.lines()) {
            if (std::regex_match(line, re)) {
                return true;
            }
        }
        return false;
    }

    CapturedLog _log;
    TempDir _dir;
    MosquittoBroker _broker;
};

// The "[UpperConnectionManager.cpp:N]" prefix with any line number, followed by two spaces.
const std::string LOC = R"(\[UpperConnectionManager\.cpp:\d+\]  )";

// Both status values are 0 before initConn and 1 after it; the topics come from the configuration
// file.
TEST_F(UpperConnectionManagerTest, ConnectsAndLearnsBothTopics) {
    UpperConnectionManager conn;
    EXPECT_EQ(conn.getStatus(), 0);
    EXPECT_EQ(conn.getConnectStatus(), 0);

    ASSERT_EQ(conn.initConn(), 0);
    EXPECT_EQ(conn.getStatus(), 1);
    EXPECT_EQ(conn.getConnectStatus(), 1);
    EXPECT_EQ(conn.getPubTopic(), "gw/out");
    EXPECT_EQ(conn.getSubTopic(), "gw/in");
    EXPECT_TRUE(hasLine("I : " + LOC + "MQTT Communication : initialize -> success"));
    EXPECT_TRUE(hasLine("I : " + LOC + R"(MQTT Communication : setMode\(MODE_MQTT\) -> success)"));
    EXPECT_TRUE(hasLine("I : " + LOC + R"(MQTT Communication : setup\(APP_DEZ\) -> success )"));
    EXPECT_TRUE(hasLine("I : " + LOC + R"(MQTT Communication : getTopicPub\(\) -> success : publisher topic -> gw/out)"));
    EXPECT_TRUE(hasLine("I : " + LOC + R"(MQTT Communication : getTopicSub\(\) -> success : subscriber topic -> gw/in)"));
}

// One failing start: which configuration or broker state causes it, and what initConn then
// reports.
struct FailedStepCase {
    const char* name;
    std::string members;  // extra configuration members; "missing" selects a missing file
    bool brokerUp;
    // Negative step number: -1 for initialize, -3 for setup; its magnitude equals the number of
    // step lines logged.
    int32_t stage;
    const char* failedLine;  // regex after "I : [file:line]  "
    const char* pubTopic;
    const char* subTopic;
};

void PrintTo(const FailedStepCase& c, std::ostream* os) { *os << c.name; }

class UpperConnectionManagerFailTest : public UpperConnectionManagerTest,
                                       public testing::WithParamInterface<FailedStepCase> {};

TEST_P(UpperConnectionManagerFailTest, StopsAtTheFailedStep) {
    const FailedStepCase& c = GetParam();
    // "missing" points at a file that does not exist in the temporary directory.
    if (c.members == "missing") {
        mqttif_setConfigPath((_dir.path() + "/absent.conf").c_str());
    } else {
        useMqttConfig(c.members);
    }
    // Stopping the broker lets the configuration load but makes setup fail.
    if (!c.brokerUp) {
        _broker.stop();
    }
    // The library's stderr output is captured and discarded.
    testing::internal::CaptureStderr();
    {
        UpperConnectionManager conn;
        EXPECT_EQ(conn.initConn(), c.stage);
        EXPECT_EQ(conn.getStatus(), c.stage);
        EXPECT_EQ(conn.getPubTopic(), c.pubTopic);
        EXPECT_EQ(conn.getSubTopic(), c.subTopic);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(hasLine("I : " + LOC + c.failedLine));
    // Only the failing step logs "-> failed".
    EXPECT_EQ(_log.count(" -> failed"), 1u);
    // One line per step tried: no step runs after the failed one.
    EXPECT_EQ(_log.count("MQTT Communication : "), static_cast<std::size_t>(-c.stage));
}

// Longer than the library's 128-byte topic buffers.
const std::string LONG_TOPIC = "\"" + std::string(140, 'x') + "\"";

// Initialize fails for a missing file and for an overlong topic alike, so both report -1 with
// empty topics.
INSTANTIATE_TEST_SUITE_P(
    Steps, UpperConnectionManagerFailTest,
    testing::Values(
        FailedStepCase{"Initialize", "missing", true, -1, "MQTT Communication : initialize -> failed", "", ""},
        FailedStepCase{"Setup", "", false, -3, R"(MQTT Communication : setup\(APP_DEZ\) -> failed )", "", ""},
        // A topic longer than the buffers is refused with the configuration, before any
        // connection: the start stops at the first step rather than after subscribing.
        FailedStepCase{"TopicPubTooLong", "\"topic_pub\": " + LONG_TOPIC,
                       true, -1, "MQTT Communication : initialize -> failed", "", ""},
        FailedStepCase{"TopicSubTooLong", "\"topic_sub\": " + LONG_TOPIC,
                       true, -1, "MQTT Communication : initialize -> failed", "", ""}),
    [](const testing::TestParamInfo<FailedStepCase>& info) { return std::string(info.param.name); });

// The subscriber must be up before the sends, or the broker would not deliver them to it.
TEST_F(UpperConnectionManagerTest, SendsOnThePublishTopic) {
    MqttTestClient server(_broker.uri());
    ASSERT_TRUE(server.subscribe("gw/out"));
    UpperConnectionManager conn;
    ASSERT_EQ(conn.initConn(), 0);

    EXPECT_EQ(conn.dataSender(R"({"values":[1]})"), 0);
    // An empty payload is still published and logged as a success.
    EXPECT_EQ(conn.dataSender(""), 0);
    ASSERT_TRUE(server.waitForMessages(2));
    EXPECT_EQ(server.messages()[0].payload, R"({"values":[1]})");
    EXPECT_EQ(server.messages()[1].payload, "");
    EXPECT_TRUE(hasLine("D : " + LOC + R"(in dataSender : send data -> \{"values":\[1\]\})"));
    EXPECT_TRUE(hasLine("D : " + LOC + "in dataSender : send data -> "));
    EXPECT_EQ(_log.count("in dataSender : send end : result -> success"), 2u);
}

TEST_F(UpperConnectionManagerTest, ReportsAFailedSend) {
    useMqttConfig(R"("max_queued": 0)");  // without a queue a send fails while disconnected
    UpperConnectionManager conn;
    ASSERT_EQ(conn.initConn(), 0);
    testing::internal::CaptureStderr();
    // Stopping the broker drops the connection; waiting until the status reads 0 makes the send
    // below fail rather than race the disconnect.
    _broker.stop();
    ASSERT_TRUE(waitFor([&] { return conn.getConnectStatus() == 0; }));
    EXPECT_NE(conn.dataSender("{}"), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(hasLine("D : " + LOC + "in dataSender : send data -> \\{\\}"));
    EXPECT_TRUE(hasLine("D : " + LOC + "in dataSender : send end : result -> failed"));
}

std::mutex receivedMutex;  // guards receivedTexts
// Filled from the MQTT layer's thread and read by the test, so every access takes receivedMutex.
std::vector<std::string> receivedTexts;

// Receiver callback: records "topic message" for each delivered message.
void collect(const char* topic, const char* message) {
    std::lock_guard<std::mutex> lock(receivedMutex);
    receivedTexts.push_back(std::string(topic) + " " + message);
}

TEST_F(UpperConnectionManagerTest, HandsReceivedMessagesToTheReceiver) {
    UpperConnectionManager conn;
    ASSERT_EQ(conn.initConn(), 0);
    // The receiver is set after initConn; the message is published only afterwards.
    conn.setReceiver(collect);
    EXPECT_TRUE(hasLine("D : " + LOC + "setReceiver"));

    MqttTestClient server(_broker.uri());
    ASSERT_TRUE(server.publish("gw/in", R"({"order":[]})"));
    ASSERT_TRUE(waitFor([] {
        std::lock_guard<std::mutex> lock(receivedMutex);
        return !receivedTexts.empty();
    }));
    std::lock_guard<std::mutex> lock(receivedMutex);
    EXPECT_EQ(receivedTexts[0], R"(gw/in {"order":[]})");
}

// Tag and outcome of each finished tagged send, in the order they were reported.
std::vector<std::pair<uint64_t, orvvpp::store::Done>> doneCalls;  // guarded by receivedMutex

// Done handler: records each tag with its outcome under the shared mutex.
void collectDone(uint64_t tag, orvvpp::store::Done how) {
    std::lock_guard<std::mutex> lock(receivedMutex);
    doneCalls.emplace_back(tag, how);
}

// The layer's outcomes reach the handler in the store's terms, those of the destruction too.
TEST_F(UpperConnectionManagerTest, TellsHowTaggedResultsEnded) {
    using orvvpp::store::Done;
    // The handler is static, shared by every manager, so it is reset to null at the end of the
    // test.
    UpperConnectionManager::setDoneHandler(collectDone);
    {
        UpperConnectionManager conn;
        ASSERT_EQ(conn.initConn(), 0);
        EXPECT_EQ(conn.dataSenderTagged("{}", 41), 0);
        // Waiting for the first outcome keeps the order 41 then 42 certain.
        ASSERT_TRUE(waitFor([] {
            std::lock_guard<std::mutex> lock(receivedMutex);
            return !doneCalls.empty();
        }));
        testing::internal::CaptureStderr();
        _broker.stop();
        ASSERT_TRUE(waitFor([&] { return conn.getConnectStatus() == 0; }));
        // Sending while disconnected still returns 0: the result is queued, and destroying the
        // manager then reports it as lost.
        EXPECT_EQ(conn.dataSenderTagged("{}", 42), 0);
    }
    testing::internal::GetCapturedStderr();
    UpperConnectionManager::setDoneHandler(nullptr);
    std::lock_guard<std::mutex> lock(receivedMutex);
    using Told = std::vector<std::pair<uint64_t, Done>>;
    EXPECT_EQ(doneCalls, (Told{{41, Done::acknowledged}, {42, Done::lost}}));
    EXPECT_TRUE(hasLine("D : " + LOC + "in dataSenderTagged : send end : tag 42 : result -> success"));
}

TEST_F(UpperConnectionManagerTest, DestructionClosesTheLibrary) {
    {
        UpperConnectionManager conn;
        ASSERT_EQ(conn.initConn(), 0);
    }
    // The unqualified getConnectStatus, not a member call, reports 0 once the manager is
    // destroyed.
    EXPECT_EQ(getConnectStatus(), 0);
    // Closed means a new session can start from the beginning.
    UpperConnectionManager again;
    // A second initConn succeeds, so the destructor left the library ready to start again.
    EXPECT_EQ(again.initConn(), 0);
}

}  // namespace
}  // namespace vppcmd_test
