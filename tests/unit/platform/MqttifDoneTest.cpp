// Tagged results: the done function tells each tag once how its result ended, whatever the
// broker, the outbox and the connection did with it.
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "MosquittoBroker.h"
#include "MqttRelay.h"
#include "MqttTestClient.h"
#include "MqttifFixture.h"
#include "mqttif.h"
#include "mqttif_internal.h"

namespace vppcmd_test {
namespace {

constexpr auto RECONNECT_TIMEOUT = std::chrono::seconds(30);

using DoneCalls = std::map<unsigned long long, std::vector<int>>;  // the hows told, by tag

std::mutex doneMutex;  // guards doneCalls
DoneCalls doneCalls;
std::size_t doneCount = 0;

void collectDone(unsigned long long tag, int how) {
    std::lock_guard<std::mutex> lock(doneMutex);
    doneCalls[tag].push_back(how);
    ++doneCount;
}

DoneCalls told() {
    std::lock_guard<std::mutex> lock(doneMutex);
    return doneCalls;
}

std::size_t toldCount() {
    std::lock_guard<std::mutex> lock(doneMutex);
    return doneCount;
}

// Tags first..last, each told `how` once.
DoneCalls each(unsigned long long first, unsigned long long last, int how) {
    DoneCalls calls;
    for (auto tag = first; tag <= last; ++tag) {
        calls[tag] = {how};
    }
    return calls;
}

class MqttifDoneTest : public MqttifTest {
protected:
    void SetUp() override {
        MqttifTest::SetUp();
        {
            std::lock_guard<std::mutex> lock(doneMutex);
            doneCalls.clear();
            doneCount = 0;
        }
        mqttif_setDone(collectDone);
    }
    void TearDown() override {
        MqttifTest::TearDown();
        mqttif_setDone(nullptr);
    }
};

class MqttifAcknowledgedTest : public MqttifDoneTest, public testing::WithParamInterface<int> {};

// QoS 1 comes back at the PUBACK, QoS 0 once written; untracked results are never told.
TEST_P(MqttifAcknowledgedTest, EachTagComesBackOnceAcknowledged) {
    MosquittoBroker broker;
    MqttTestClient server(broker.uri());
    ASSERT_TRUE(server.subscribe("site/out"));
    useConfig(broker.uri(), R"("topic_pub": "site/out", "qos": )" + std::to_string(GetParam()));
    openSession();
    constexpr unsigned long long COUNT = 20;
    for (unsigned long long tag = 1; tag <= COUNT; ++tag) {
        ASSERT_EQ(mqttif_sendTagged(("r" + std::to_string(tag)).c_str(), tag), 0) << tag;
        if (tag == COUNT / 2) {
            ASSERT_EQ(dataSend(1, 0, "untracked", nullptr), 0);
        }
    }
    ASSERT_TRUE(server.waitForMessages(COUNT + 1));
    ASSERT_TRUE(waitFor([] { return toldCount() >= COUNT; }));
    destroy();  // nothing is left for it to give up
    EXPECT_EQ(told(), each(1, COUNT, MQTTIF_DONE_ACKNOWLEDGED));
}

INSTANTIATE_TEST_SUITE_P(Qos, MqttifAcknowledgedTest, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) { return "Qos" + std::to_string(info.param); });

// An MQTT 5 broker answers a publish it does not allow with a failing PUBACK.
TEST_F(MqttifDoneTest, ABrokerRefusalIsToldAndLoggedNotCountedAsSent) {
    MosquittoBroker broker(MosquittoBroker::Acl{"topic deny site/denied\ntopic readwrite #\n"});
    useConfig(broker.uri(), R"("topic_pub": "site/denied", "qos": 1, "protocol_version": "5")");
    openSession();
    testing::internal::CaptureStderr();
    for (unsigned long long tag = 7; tag <= 9; ++tag) {
        ASSERT_EQ(mqttif_sendTagged("not allowed", tag), 0);
    }
    const bool answered = waitFor([] { return toldCount() >= 3; });
    mqttif_stats stats{};
    const int statsResult = mqttif_getStats(&stats);
    destroy();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answered) << err;
    EXPECT_EQ(told(), each(7, 9, MQTTIF_DONE_REFUSED));
    ASSERT_EQ(statsResult, 0);
    EXPECT_EQ(stats.refused, 3u);
    // An ACL refuses every result alike: one line names it, not one per result, and the stop
    // writes the count of those its window held back.
    const std::string line = "mqttif: message on site/denied refused by the broker: Not authorized\n";
    const std::string rest =
        "mqttif: 2 messages on site/denied refused by the broker since the last report, the last: Not authorized\n";
    const std::size_t first = err.find(line);
    ASSERT_NE(first, std::string::npos) << err;
    const std::size_t second = err.find(rest, first + line.size());
    ASSERT_NE(second, std::string::npos) << err;
    EXPECT_EQ(err.find("refused by the broker", second + rest.size()), std::string::npos) << err;
}

// While the broker is away the bound gives up the oldest; destroy gives up the rest.
TEST_F(MqttifDoneTest, ResultsTheOutboxGivesUpAreLostOnce) {
    MosquittoBroker broker;
    useConfig(broker.uri(), R"("max_queued": 2)");
    openSession();
    broker.stop();
    ASSERT_TRUE(waitFor([] { return getConnectStatus() == 0; }));
    testing::internal::CaptureStderr();
    for (unsigned long long tag = 1; tag <= 5; ++tag) {
        ASSERT_EQ(mqttif_sendTagged("r", tag), 0) << tag;
    }
    const bool trimmed = waitFor([] { return toldCount() >= 3; });
    const DoneCalls afterTrim = told();
    destroy();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(trimmed) << err;
    EXPECT_EQ(afterTrim, each(1, 3, MQTTIF_DONE_LOST));
    EXPECT_EQ(told(), each(1, 5, MQTTIF_DONE_LOST));
    EXPECT_NE(err.find("mqttif: destroy: 2 queued messages were never sent\n"), std::string::npos) << err;
}

// /proc/sys/net/ipv4/<name>'s value number `index` (min, default, max), or 0.
std::size_t tcpBufferSetting(const char* name, int index) {
    std::ifstream file(std::string("/proc/sys/net/ipv4/") + name);
    std::size_t values[3] = {0, 0, 0};
    file >> values[0] >> values[1] >> values[2];
    return file ? values[index] : 0;
}

// libmosquitto drops the QoS 0 packets it has not written when it connects again, without their
// callback: their tags must still come back, without waiting for destroy.
TEST_F(MqttifDoneTest, QosZeroResultsUnwrittenAtACutAreLostWithoutWaitingForDestroy) {
    // The relay reads nothing, so our socket takes at most its largest send buffer and the relay's
    // receive buffer, which does not grow while unread; the burst is twice that.
    const std::size_t socketBytes = tcpBufferSetting("tcp_wmem", 2) + tcpBufferSetting("tcp_rmem", 1);
    if (tcpBufferSetting("tcp_wmem", 2) == 0 || tcpBufferSetting("tcp_rmem", 1) == 0) {
        GTEST_SKIP() << "no TCP buffer sizes in /proc";
    }
    constexpr std::size_t PAYLOAD_BYTES = 256 * 1024;
    const unsigned long long burst = 2 * socketBytes / PAYLOAD_BYTES + 1;
    MosquittoBroker broker;
    MqttRelay relay(broker.port());
    useConfig(relay.uri(), R"("topic_pub": "site/out", "qos": 0)");
    openSession();
    mqttif::Session& session = *mqttif::lib().session;  // set by this thread's setup
    const auto waiting = [&session] {
        std::lock_guard<std::mutex> lock(session.sendMutex);
        return session.queue.size();
    };

    testing::internal::CaptureStderr();
    relay.holdFromClient(true);
    const std::string payload(PAYLOAD_BYTES, 'x');
    for (unsigned long long tag = 1; tag <= burst; ++tag) {
        ASSERT_EQ(mqttif_sendTagged(payload.c_str(), tag), 0) << tag;
    }
    // The library holds a window of them, some not written; the rest wait in the outbox.
    const bool stuck = waitFor([&] {
        const auto unanswered = static_cast<std::size_t>(session.outstanding.load());
        return unanswered > 0 && toldCount() + unanswered + waiting() == burst;
    });
    relay.cut();
    relay.holdFromClient(false);
    const bool allTold = stuck && waitFor([&] { return toldCount() >= burst; }, RECONNECT_TIMEOUT);
    const DoneCalls beforeDestroy = told();
    destroy();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stuck) << err;
    ASSERT_TRUE(allTold) << beforeDestroy.size() << " of " << burst << " told before destroy\n" << err;
    EXPECT_EQ(told(), beforeDestroy);
    std::size_t lost = 0;
    for (unsigned long long tag = 1; tag <= burst; ++tag) {
        const auto it = beforeDestroy.find(tag);
        ASSERT_NE(it, beforeDestroy.end()) << tag;
        ASSERT_EQ(it->second.size(), 1U) << tag;
        lost += it->second[0] == MQTTIF_DONE_LOST ? 1 : 0;
    }
    EXPECT_GT(lost, 0U);
    EXPECT_NE(err.find(" QoS 0 messages not yet written were lost with the connection\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace vppcmd_test
