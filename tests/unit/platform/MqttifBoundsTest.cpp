// The link bounded while connected: a broker that hangs with its connections open; test thread
// and the layer's.
#include <string>

#include "MosquittoBroker.h"
#include "MqttTestClient.h"
#include "MqttifFixture.h"
#include "mqttif.h"
#include "mqttif_internal.h"

namespace vppcmd_test {
namespace {

// A stalled broker acknowledges nothing: the library keeps one window, the outbox max_queued
// besides, and every other result is counted and logged as dropped, in one line, not one each.
TEST_F(MqttifTest, AStalledBrokerLeavesTheLibraryOneWindowAndTheOutboxItsBound) {
    constexpr int MAX_QUEUED = 50;
    constexpr int FLOOD = 3000;
    MosquittoBroker broker;
    MqttTestClient server(broker.uri());
    ASSERT_TRUE(server.subscribe("site/out"));
    useConfig(broker.uri(), R"("topic_pub": "site/out", "max_queued": )" + std::to_string(MAX_QUEUED));
    openSession();
    mqttif_stats before{};
    ASSERT_EQ(mqttif_getStats(&before), 0);

    testing::internal::CaptureStderr();
    broker.pause();
    for (int i = 0; i < FLOOD; ++i) {
        ASSERT_EQ(dataSend(1, 0, ("r" + std::to_string(i)).c_str(), nullptr), 0) << i;
    }
    ASSERT_EQ(dataSend(1, 0, "last", nullptr), 0);
    const bool dropped = waitFor([] {
        mqttif_stats now{};
        return mqttif_getStats(&now) == 0 && now.dropped > 0;
    });
    broker.resume();
    const auto lastArrived = [&server] {
        const auto messages = server.messages();
        return !messages.empty() && messages.back().payload == "last";
    };
    const bool arrivedAll = waitFor(lastArrived, std::chrono::seconds(30));
    mqttif_stats after{};
    ASSERT_EQ(mqttif_getStats(&after), 0);
    destroy();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(dropped) << err;
    ASSERT_TRUE(arrivedAll) << err;

    const std::size_t arrived = server.messages().size();
    EXPECT_LE(arrived, static_cast<std::size_t>(MAX_QUEUED) + mqttif::PUBLISH_WINDOW + 1);
    // Nothing vanished unseen: what did not arrive was counted as dropped.
    EXPECT_EQ(after.dropped - before.dropped + arrived, static_cast<unsigned long long>(FLOOD + 1));
    // Told in few lines, not one per result, and every drop counted in them.
    const std::string line = "mqttif: send queue full (max_queued 50): dropped the ";
    EXPECT_EQ(droppedInLines(err, line), after.dropped - before.dropped) << err;
    std::size_t lines = 0;
    for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) {
        ++lines;
    }
    EXPECT_LE(lines, 2U) << err;
}

}  // namespace
}  // namespace vppcmd_test
