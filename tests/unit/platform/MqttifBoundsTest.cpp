// The link bounded while connected: a stalled broker and a broker that refuses results; test thread and the layer's.
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "MosquittoBroker.h"
#include "MqttTestClient.h"
#include "MqttifFixture.h"
#include "mqttif.h"
#include "mqttif_internal.h"

namespace vppcmd_test {
namespace {

std::mutex linesMutex;
std::vector<std::string> lines;  // guarded by linesMutex

void collect(int, const char* line) {
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.emplace_back(line);
}

std::size_t linesWith(const std::string& text) {
    std::lock_guard<std::mutex> lock(linesMutex);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&text](const std::string& l) { return l.find(text) != std::string::npos; }));
}

std::string allLines() {
    std::lock_guard<std::mutex> lock(linesMutex);
    std::string text;
    for (const auto& l : lines) {
        text += l + "\n";
    }
    return text;
}

mqttif_stats stats() {
    mqttif_stats s{};
    mqttif_getStats(&s);
    return s;
}

class MqttifBoundsTest : public MqttifTest {
protected:
    void SetUp() override {
        MqttifTest::SetUp();
        mqttif_setReport(collect);
    }
    void TearDown() override {
        MqttifTest::TearDown();
        mqttif_setReport(nullptr);
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.clear();
    }
};

// A broker that hangs with its connections open acknowledges nothing: the library keeps one
// window, the outbox max_queued besides, and every other result is counted and logged as dropped.
TEST_F(MqttifBoundsTest, AStalledBrokerLeavesTheLibraryOneWindowAndTheOutboxItsBound) {
    constexpr int MAX_QUEUED = 50;
    constexpr int FLOOD = 3000;
    MosquittoBroker broker;
    MqttTestClient server(broker.uri());
    ASSERT_TRUE(server.subscribe("site/out"));
    useConfig(broker.uri(), R"("topic_pub": "site/out", "max_queued": )" + std::to_string(MAX_QUEUED));
    openSession();

    broker.pause();
    for (int i = 0; i < FLOOD; ++i) {
        ASSERT_EQ(dataSend(1, 0, ("r" + std::to_string(i)).c_str(), nullptr), 0) << i;
    }
    ASSERT_TRUE(waitFor([] { return linesWith("send queue full (max_queued 50): dropped the") > 0; })) << allLines();
    ASSERT_EQ(dataSend(1, 0, "last", nullptr), 0);
    broker.resume();

    const auto lastArrived = [&server] {
        const auto messages = server.messages();
        return !messages.empty() && messages.back().payload == "last";
    };
    ASSERT_TRUE(waitFor(lastArrived, std::chrono::seconds(30))) << allLines();
    const std::size_t arrived = server.messages().size();
    EXPECT_LE(arrived, static_cast<std::size_t>(MAX_QUEUED + mqttif::PUBLISH_WINDOW + 1));
    // Nothing vanished unseen: what did not arrive was counted as dropped.
    EXPECT_EQ(stats().dropped + arrived, static_cast<unsigned long long>(FLOOD + 1));
    EXPECT_EQ(stats().refused, 0U);
}

// An MQTT 5 acknowledgement with a failure reason (here an ACL's "not authorised") is a
// failure: counted every time, one warning naming the reason, never taken for a delivery.
TEST_F(MqttifBoundsTest, AResultTheBrokerRefusesIsCountedAndWarnedOnce) {
    MosquittoBroker broker;
    broker.setAcl("topic read site/in\n");
    broker.stop();
    broker.start();
    useConfig(broker.uri(), R"("topic_sub": "site/in", "topic_pub": "site/out", "protocol_version": "5")");
    openSession();

    for (const char* result : {"r1", "r2", "r3"}) {
        ASSERT_EQ(dataSend(1, 0, result, nullptr), 0) << result;
    }
    ASSERT_TRUE(waitFor([] { return stats().refused == 3; })) << allLines();
    EXPECT_EQ(linesWith("the broker refused a message on site/out: "), 1U) << allLines();
    EXPECT_EQ(linesWith("(0x87)"), 1U) << allLines();
    EXPECT_EQ(getConnectStatus(), 1);
}

}  // namespace
}  // namespace vppcmd_test
