// Nothing accepted is lost while the broker is away: queued results, kept sessions, resends.
#include <string>
#include <vector>

#include "MosquittoBroker.h"
#include "MqttRelay.h"
#include "MqttTestClient.h"
#include "MqttifFixture.h"
#include "mqttif.h"

namespace vppcmd_test {
namespace {

constexpr auto RECONNECT_TIMEOUT = std::chrono::seconds(30);

std::vector<std::string> payloads(const std::vector<MqttTestClient::Message>& messages) {
    std::vector<std::string> texts;
    for (const auto& m : messages) {
        texts.push_back(m.payload);
    }
    return texts;
}

std::vector<std::string> receivedPayloads() { return payloads(Received::all()); }

struct OutageCase {
    const char* name;
    int maxQueued;
    std::vector<std::string> arriving;  // of the results r1..r5 sent during the outage
    const char* droppedLine;            // expected on stderr, or nullptr for none
};

void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }

class MqttifOutageTest : public MqttifTest, public testing::WithParamInterface<OutageCase> {};

// The broker is restarted on the same port with persistence on, so the server's own session
// (and what the broker queues for it) survives the restart too.
TEST_P(MqttifOutageTest, ResultsSentDuringAnOutageArriveInOrderAfterTheRestart) {
    const OutageCase& c = GetParam();
    MosquittoBroker broker(MosquittoBroker::Options{true});
    MqttTestClient server(broker.uri(), MqttTestClient::Options{"outage-server", true});
    ASSERT_TRUE(server.subscribe("site/out"));
    useConfig(broker.uri(), R"("topic_pub": "site/out", "max_queued": )" + std::to_string(c.maxQueued));
    openSession();

    broker.stop();
    ASSERT_TRUE(waitFor([] { return getConnectStatus() == 0; }));
    testing::internal::CaptureStderr();
    for (const char* result : {"r1", "r2", "r3", "r4", "r5"}) {
        EXPECT_EQ(dataSend(1, 0, result, nullptr), 0) << result;
    }
    broker.start();
    ASSERT_TRUE(waitFor([] { return getConnectStatus() == 1; }, RECONNECT_TIMEOUT));
    const bool arrived = server.waitForMessages(c.arriving.size(), RECONNECT_TIMEOUT);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(arrived) << err;
    EXPECT_EQ(payloads(server.messages()), c.arriving);
    if (c.droppedLine != nullptr) {
        EXPECT_NE(err.find(c.droppedLine), std::string::npos) << err;
    } else {
        EXPECT_EQ(err.find("dropped"), std::string::npos) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Queue, MqttifOutageTest,
    testing::Values(OutageCase{"AllKept", 1000, {"r1", "r2", "r3", "r4", "r5"}, nullptr},
                    OutageCase{"OldestDropped", 3, {"r3", "r4", "r5"},
                               "mqttif: send queue full (max_queued 3): dropped the 2 oldest messages\n"}),
    [](const testing::TestParamInfo<OutageCase>& info) { return std::string(info.param.name); });

TEST_F(MqttifTest, WithoutAQueueASendFailsWhileDisconnected) {
    MosquittoBroker broker;
    useConfig(broker.uri(), R"("max_queued": 0)");
    openSession();
    broker.stop();
    ASSERT_TRUE(waitFor([] { return getConnectStatus() == 0; }));
    testing::internal::CaptureStderr();
    EXPECT_NE(dataSend(1, 0, "lost", nullptr), 0);
    testing::internal::GetCapturedStderr();
}

TEST_F(MqttifTest, CountsTheMessagesStillQueuedAtDestroy) {
    MosquittoBroker broker;
    useConfig(broker.uri());
    openSession();
    broker.stop();
    ASSERT_TRUE(waitFor([] { return getConnectStatus() == 0; }));
    testing::internal::CaptureStderr();
    ASSERT_EQ(dataSend(1, 0, "a", nullptr), 0);
    ASSERT_EQ(dataSend(1, 0, "b", nullptr), 0);
    destroy();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("mqttif: destroy: 2 queued messages were never sent\n"),
              std::string::npos);
}

// The daemon's connection is cut while the broker stays up: a relay stands between them.
class MqttifRelayTest : public MqttifTest {
protected:
    MosquittoBroker _broker;
    MqttRelay _relay{_broker.port()};
};

struct AwayCase {
    const char* name;
    int sessionExpiry;
    bool keptWhileAway;
};

void PrintTo(const AwayCase& c, std::ostream* os) { *os << c.name; }

class MqttifSessionKeptTest : public MqttifRelayTest, public testing::WithParamInterface<AwayCase> {};

TEST_P(MqttifSessionKeptTest, CommandsSentWhileDisconnectedArriveAfterTheReconnect) {
    useConfig(_relay.uri(), R"("client_id": "gw-away", "topic_sub": "site/in", "session_expiry": )" +
                                std::to_string(GetParam().sessionExpiry));
    openSession();
    setReceive(Received::collect);

    testing::internal::CaptureStderr();
    _relay.cut(true);
    ASSERT_TRUE(waitFor([] { return getConnectStatus() == 0; }));
    MqttTestClient server(_broker.uri());
    ASSERT_TRUE(server.publish("site/in", "away 1"));
    ASSERT_TRUE(server.publish("site/in", "away 2"));
    _relay.acceptAgain();
    ASSERT_TRUE(waitFor([] { return getConnectStatus() == 1; }, RECONNECT_TIMEOUT));
    ASSERT_TRUE(server.publish("site/in", "back"));
    const std::vector<std::string> expected = GetParam().keptWhileAway
                                                  ? std::vector<std::string>{"away 1", "away 2", "back"}
                                                  : std::vector<std::string>{"back"};
    EXPECT_TRUE(Received::waitFor(expected.size()));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(receivedPayloads(), expected);
}

INSTANTIATE_TEST_SUITE_P(Expiry, MqttifSessionKeptTest,
                         testing::Values(AwayCase{"Kept", 600, true}, AwayCase{"CleanEveryTime", 0, false}),
                         [](const testing::TestParamInfo<AwayCase>& info) { return std::string(info.param.name); });

// Commands queued for a daemon that died without a clean disconnect are stale at its next start.
TEST_F(MqttifRelayTest, StartsWithAFreshSession) {
    useConfig(_relay.uri(), R"("client_id": "gw-stale", "topic_sub": "site/in")");
    openSession();
    testing::internal::CaptureStderr();
    _relay.cut(true);
    ASSERT_TRUE(waitFor([] { return getConnectStatus() == 0; }));
    MqttTestClient server(_broker.uri());
    ASSERT_TRUE(server.publish("site/in", "stale"));
    destroy();  // cannot reach the broker: the session stays there with "stale" in it
    testing::internal::GetCapturedStderr();

    _relay.acceptAgain();
    openSession();
    setReceive(Received::collect);
    ASSERT_TRUE(server.publish("site/in", "fresh"));
    ASSERT_TRUE(Received::waitFor(1));
    EXPECT_EQ(receivedPayloads(), std::vector<std::string>{"fresh"});
}

TEST_F(MqttifRelayTest, SendsAResultAgainWhosePubackNeverCame) {
    useConfig(_relay.uri(), R"("client_id": "gw-resend", "topic_pub": "site/out")");
    MqttTestClient server(_broker.uri());
    ASSERT_TRUE(server.subscribe("site/out"));
    openSession();

    _relay.dropToClient(true);
    ASSERT_EQ(dataSend(1, 0, "result", nullptr), 0);
    ASSERT_TRUE(server.waitForMessages(1));  // the broker has it; its PUBACK is lost on the way

    testing::internal::CaptureStderr();
    _relay.dropToClient(false);
    _relay.cut(false);
    const bool resent = server.waitForMessages(2, RECONNECT_TIMEOUT);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(resent);
    EXPECT_EQ(payloads(server.messages()), (std::vector<std::string>{"result", "result"}));
    EXPECT_TRUE(_broker.waitForLog("Received PUBLISH from gw-resend (d1, q1"));
}

// A broker link that goes silent without closing is noticed through the keep-alive pings, and
// a new connection replaces it.
TEST_F(MqttifRelayTest, ReplacesASilentConnectionFoundByItsKeepAlive) {
    useConfig(_relay.uri(), R"("client_id": "gw-silent", "keepalive": 5, "topic_sub": "site/in")");
    openSession();
    testing::internal::CaptureStderr();
    _relay.dropToClient(true);  // the PINGRESPs are lost from here on
    const bool noticed = waitFor([] { return getConnectStatus() == 0; }, RECONNECT_TIMEOUT);
    _relay.dropToClient(false);
    const bool back = noticed && waitFor([] { return getConnectStatus() == 1; }, RECONNECT_TIMEOUT);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(noticed) << err;
    ASSERT_TRUE(back) << err;
    EXPECT_NE(err.find("mqttif: connection to " + _relay.uri() + " lost"), std::string::npos) << err;

    setReceive(Received::collect);
    MqttTestClient server(_broker.uri());
    ASSERT_TRUE(server.publish("site/in", "after the silence"));
    ASSERT_TRUE(Received::waitFor(1));
    EXPECT_EQ(receivedPayloads(), std::vector<std::string>{"after the silence"});
}

}  // namespace
}  // namespace vppcmd_test
