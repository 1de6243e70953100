// What the application steers the MQTT layer with: the report sink, the figures, a publish on
// a topic of its own and a reload of the settings.
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MosquittoBroker.h"
#include "MqttTestClient.h"
#include "MqttifFixture.h"
#include "mqttif.h"

namespace vppcmd_test {
namespace {

constexpr auto RECONNECT_TIMEOUT = std::chrono::seconds(30);

std::mutex sinkMutex;  // guards sinkLines
std::vector<std::pair<int, std::string>> sinkLines;

void collectLine(int level, const char* line) {
    std::lock_guard<std::mutex> lock(sinkMutex);
    sinkLines.emplace_back(level, line);
}

bool sinkHas(int level, const std::string& text) {
    std::lock_guard<std::mutex> lock(sinkMutex);
    for (const auto& entry : sinkLines) {
        if (entry.first == level && entry.second.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class MqttifControlTest : public MqttifTest {
protected:
    void TearDown() override {
        mqttif_setReport(nullptr);
        MqttifTest::TearDown();
        std::lock_guard<std::mutex> lock(sinkMutex);
        sinkLines.clear();
    }

    MosquittoBroker _broker;
};

// The state lines reach the application's sink with their level, and only there (a raw copy on
// stderr would reach the journal twice); the figures follow a loss.
TEST_F(MqttifControlTest, ReportsStateLinesToTheSinkAndCountsSessions) {
    mqttif_stats stats{};
    EXPECT_NE(mqttif_getStats(&stats), 0);  // no session yet
    auto broker = std::make_unique<MosquittoBroker>();
    useConfig(broker->uri());
    mqttif_setReport(collectLine);
    testing::internal::CaptureStderr();
    openSession();
    EXPECT_TRUE(sinkHas(2, "connected to " + broker->uri()));
    ASSERT_EQ(mqttif_getStats(&stats), 0);
    EXPECT_EQ(stats.connects, 1U);
    EXPECT_EQ(stats.losses, 0U);
    EXPECT_EQ(std::string(stats.broker), broker->uri());

    broker->stop();
    ASSERT_TRUE(waitFor([] { return getConnectStatus() == 0; }));
    ASSERT_EQ(dataSend(1, 0, "never sent", nullptr), 0);
    ASSERT_TRUE(waitFor([] { return sinkHas(3, " lost ("); }));
    destroy();
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("mqttif:"), std::string::npos);
    EXPECT_TRUE(sinkHas(3, "destroy: 1 queued messages were never sent"));
    EXPECT_NE(mqttif_getStats(&stats), 0);  // the session is gone
}

TEST_F(MqttifControlTest, PublishesOnATopicOfItsOwnWithTheRetainFlag) {
    useConfig(_broker.uri());
    openSession();
    MqttTestClient early(_broker.uri());
    ASSERT_TRUE(early.subscribe("site/state"));
    ASSERT_EQ(mqttif_publish("site/state", "up", 1), 0);
    ASSERT_TRUE(early.waitForMessages(1));
    testing::internal::CaptureStderr();
    EXPECT_NE(mqttif_publish("site/#", "wildcard", 0), 0);
    EXPECT_NE(mqttif_publish("", "empty", 0), 0);
    testing::internal::GetCapturedStderr();
    // A client that comes after it still gets it: it was retained.
    MqttTestClient late(_broker.uri());
    ASSERT_TRUE(late.subscribe("site/state"));
    ASSERT_TRUE(late.waitForMessages(1));
    EXPECT_EQ(late.messages()[0].payload, "up");
    EXPECT_TRUE(late.messages()[0].retained);
}

// A reload moves the session to another broker without losing what waits in the outbox, keeps
// what cannot change live and names it, and refuses a broken file.
TEST_F(MqttifControlTest, AReloadMovesToANewBrokerAndKeepsWhatCannotChangeLive) {
    MosquittoBroker second(MosquittoBroker::Options{true});
    MqttTestClient server(second.uri(), MqttTestClient::Options{"reload-server", true});
    ASSERT_TRUE(server.subscribe("site/out"));
    const std::string path = useConfig(_broker.uri(), R"("topic_sub": "site/in", "topic_pub": "site/out")");
    openSession();
    setReceive(Received::collect);
    testing::internal::CaptureStderr();
    char message[256];

    std::ofstream(path) << "{\"broker_uri\": [";  // broken
    EXPECT_EQ(mqttif_reload(message, sizeof message), -1);
    EXPECT_NE(std::string(message), "");
    EXPECT_EQ(getConnectStatus(), 1);

    _broker.stop();  // the outbox holds results until the new broker serves
    ASSERT_TRUE(waitFor([] { return getConnectStatus() == 0; }));
    ASSERT_EQ(dataSend(1, 0, "kept 1", nullptr), 0);
    ASSERT_EQ(dataSend(1, 0, "kept 2", nullptr), 0);
    std::ofstream(path) << "{\"broker_uri\": " << quoted(second.uri())
                        << R"(, "topic_sub": "site/in", "topic_pub": "elsewhere", "client_id": "other"})";
    EXPECT_EQ(mqttif_reload(message, sizeof message), 1);
    EXPECT_EQ(std::string(message), "client_id,topic_pub");

    const bool served = waitFor([] { return getConnectStatus() == 1; }, RECONNECT_TIMEOUT);
    const bool arrived = served && server.waitForMessages(2, RECONNECT_TIMEOUT);
    ASSERT_TRUE(arrived) << testing::internal::GetCapturedStderr();
    EXPECT_EQ(server.messages()[0].payload, "kept 1");
    EXPECT_EQ(server.messages()[1].payload, "kept 2");
    char topic[MQTTIF_TOPIC_BUFFER_SIZE];
    ASSERT_EQ(getTopicPub(topic), 0);
    EXPECT_STREQ(topic, "site/out");

    // The command topic is subscribed again on the new broker.
    ASSERT_TRUE(server.publish("site/in", "command"));
    EXPECT_TRUE(Received::waitFor(1));
    testing::internal::GetCapturedStderr();
}

// A reload that leaves the broker alone does not reconnect, and the session stays in place on a
// broker that keeps it.
TEST_F(MqttifControlTest, AReloadOfTheCredentialsResumesTheKeptSession) {
    const std::string path = useConfig(_broker.uri(), R"("client_id": "gw-reload", "topic_sub": "site/in")");
    openSession();
    setReceive(Received::collect);
    testing::internal::CaptureStderr();
    std::ofstream(path) << "{\"broker_uri\": " << quoted(_broker.uri())
                        << R"(, "client_id": "gw-reload", "topic_sub": "site/in", "keepalive": 30})";
    char message[64];
    EXPECT_EQ(mqttif_reload(message, sizeof message), 0);
    EXPECT_STREQ(message, "");
    mqttif_stats stats{};
    ASSERT_TRUE(waitFor([&stats] { return mqttif_getStats(&stats) == 0 && stats.connects == 2; }, RECONNECT_TIMEOUT));
    ASSERT_TRUE(waitFor([] { return getConnectStatus() == 1; }, RECONNECT_TIMEOUT));
    EXPECT_EQ(stats.losses, 0U);  // a reconnect of its own is no loss
    MqttTestClient server(_broker.uri());
    ASSERT_TRUE(server.publish("site/in", "after the reload"));
    EXPECT_TRUE(Received::waitFor(1));
    testing::internal::GetCapturedStderr();
}

// What became of the connection a reload began: none for a change that needs none, a refusal
// (a whole round failed) with its line, and a success, each for the latest reload.
TEST_F(MqttifControlTest, AReloadTellsWhatBecameOfItsNewConnection) {
    MosquittoBroker gone;
    const std::string goneUri = gone.uri();
    gone.stop();
    const std::string path = useConfig(_broker.uri(), R"("topic_sub": "site/in")");
    openSession();
    testing::internal::CaptureStderr();
    char reason[512];
    const auto outcome = [&reason] { return mqttif_reloadLink(reason, sizeof reason); };
    EXPECT_EQ(outcome(), 2);  // no reload yet

    struct Step {
        const char* what;
        std::string uri;
        const char* extra;
        int settled;
    };
    const Step steps[] = {
        {"the pauses alone", _broker.uri(), R"(, "reconnect_max": 5)", 2},
        {"a broker that is gone", goneUri, R"(, "connect_timeout_ms": 1000)", -1},
        {"the broker back", _broker.uri(), "", 1},
    };
    for (const auto& step : steps) {
        std::ofstream(path) << "{\"broker_uri\": " << quoted(step.uri) << R"(, "topic_sub": "site/in")" << step.extra
                            << "}";
        char message[64];
        ASSERT_GE(mqttif_reload(message, sizeof message), 0) << step.what << ": " << message;
        EXPECT_TRUE(waitFor([&] { return outcome() != 0; }, RECONNECT_TIMEOUT)) << step.what;
        EXPECT_EQ(outcome(), step.settled) << step.what;
        if (step.settled < 0) {
            EXPECT_NE(std::string(reason).find(goneUri), std::string::npos) << reason;
        } else {
            EXPECT_STREQ(reason, "") << step.what;
        }
    }
    EXPECT_EQ(getConnectStatus(), 1);
    testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace vppcmd_test
