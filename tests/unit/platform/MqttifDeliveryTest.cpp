// Nothing accepted is lost while the broker is away: queued results, kept sessions, resends.
#include <set>
#include <string>
#include <thread>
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
    unsigned long long dropped;         // told on stderr by the lines of the outbox's bound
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
    destroy();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(arrived) << err;
    EXPECT_EQ(payloads(server.messages()), c.arriving);
    EXPECT_EQ(droppedInLines(err, "mqttif: send queue full (max_queued " + std::to_string(c.maxQueued) +
                                      "): dropped the "),
              c.dropped)
        << err;
    EXPECT_EQ(err.find("dropped") == std::string::npos, c.dropped == 0) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Queue, MqttifOutageTest,
    testing::Values(OutageCase{"AllKept", 1000, {"r1", "r2", "r3", "r4", "r5"}, 0},
                    OutageCase{"OldestDropped", 3, {"r3", "r4", "r5"}, 2}),
    [](const testing::TestParamInfo<OutageCase>& info) { return std::string(info.param.name); });

// Large results fill the byte bound before the count bound: the oldest give way, and one
// larger than the whole bound is refused outright.
TEST_F(MqttifTest, AnOutboxOverItsByteBoundGivesWayOldestFirst) {
    MosquittoBroker broker(MosquittoBroker::Options{true});
    MqttTestClient server(broker.uri(), MqttTestClient::Options{"bytes-server", true});
    ASSERT_TRUE(server.subscribe("site/out"));
    // Each result is 8 topic and 400 payload bytes: two fit in 1024 bytes, three do not.
    useConfig(broker.uri(), R"("topic_pub": "site/out", "max_queued_bytes": 1024)");
    openSession();
    broker.stop();
    ASSERT_TRUE(waitFor([] { return getConnectStatus() == 0; }));
    testing::internal::CaptureStderr();
    std::vector<std::string> sent;
    for (char c : std::string("abcde")) {
        sent.emplace_back(400, c);
        EXPECT_EQ(dataSend(1, 0, sent.back().c_str(), nullptr), 0) << c;
    }
    EXPECT_NE(dataSend(1, 0, std::string(1100, 'x').c_str(), nullptr), 0);
    broker.start();
    ASSERT_TRUE(waitFor([] { return getConnectStatus() == 1; }, RECONNECT_TIMEOUT));
    const bool arrived = server.waitForMessages(2, RECONNECT_TIMEOUT);
    destroy();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(arrived) << err;
    EXPECT_EQ(payloads(server.messages()), (std::vector<std::string>{sent[3], sent[4]}));
    EXPECT_EQ(droppedInLines(err, "mqttif: send queue over max_queued_bytes (1024): dropped "), 3U) << err;
    EXPECT_NE(err.find("message of 1108 bytes on site/out refused"), std::string::npos) << err;
}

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

// The start's discard of a kept session is a connect of its own: a slow broker that answers each
// CONNACK in most of connect_timeout_ms still lets the session's first connect through.
TEST_F(MqttifRelayTest, ThePurgeAndTheFirstConnectEachHaveTheWholeTimeout) {
    useConfig(_relay.uri(), R"("client_id": "gw-slow", "topic_sub": "site/in", "session_expiry": 600,
                               "connect_timeout_ms": 4000)");
    _relay.delayConnack(std::chrono::milliseconds(2500));
    testing::internal::CaptureStderr();
    ASSERT_EQ(initialize(), 0);
    ASSERT_EQ(setMode(MODE_MQTT), 0);
    const int rc = setup(APP_DEZ);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0) << err;
    EXPECT_EQ(err.find("cannot connect"), std::string::npos) << err;
    EXPECT_EQ(getConnectStatus(), 1);
}

TEST_F(MqttifRelayTest, SendsAResultAgainWhosePubackNeverCame) {
    useConfig(_relay.uri(), R"("client_id": "gw-resend", "topic_pub": "site/out")");
    MqttTestClient server(_broker.uri());
    ASSERT_TRUE(server.subscribe("site/out"));
    openSession();

    _relay.dropToClient(true);
    ASSERT_EQ(dataSend(1, 0, "result", nullptr), 0);
    ASSERT_TRUE(server.waitForMessages(1));  // the broker has it; its PUBACK is lost on the way
    // The subscriber may see the message before the relay has had the PUBACK to drop.
    ASSERT_TRUE(waitFor([&] { return _relay.droppedToClient() > 0; }, RECONNECT_TIMEOUT));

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

// The relay cuts the connection in the middle of a burst of results. At QoS 1 (the layer takes
// no QoS 2) a result in flight at the cut may arrive twice, but none is lost, and the results
// sent just before a stop are flushed by it.
TEST_F(MqttifTest, ACutWhilePublishingDeliversEveryResultAndTheStopStillFlushes) {
    MosquittoBroker broker;
    MqttRelay relay(broker.port());
    MqttTestClient server(broker.uri());
    ASSERT_TRUE(server.subscribe("site/out"));
    useConfig(relay.uri(), R"("client_id": "gw-cut", "topic_pub": "site/out", "qos": 1)");
    openSession();
    testing::internal::CaptureStderr();

    constexpr int BURST = 400;
    std::thread publisher([] {
        for (int i = 0; i < BURST; ++i) {
            EXPECT_EQ(dataSend(1, 0, ("r" + std::to_string(i)).c_str(), nullptr), 0) << i;
        }
    });
    const bool some = server.waitForMessages(BURST / 8, RECONNECT_TIMEOUT);
    // A connection taken after the cut comes only once the layer has seen the loss, so the
    // status read with it is the new session's, not the old one's.
    const int before = relay.accepted();
    relay.cut();
    publisher.join();
    ASSERT_TRUE(some);
    ASSERT_TRUE(waitFor([&] { return relay.accepted() > before && getConnectStatus() == 1; }, RECONNECT_TIMEOUT));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(dataSend(1, 0, ("last" + std::to_string(i)).c_str(), nullptr), 0);
    }
    destroy();
    const bool all = server.waitForMessages(BURST + 5, RECONNECT_TIMEOUT);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::vector<std::string> got = payloads(server.messages());
    ASSERT_TRUE(all) << got.size() << " arrived\n" << err;
    std::set<std::string> expected;
    for (int i = 0; i < BURST; ++i) {
        expected.insert("r" + std::to_string(i));
    }
    for (int i = 0; i < 5; ++i) {
        expected.insert("last" + std::to_string(i));
    }
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected) << err;
    EXPECT_EQ(got.back(), "last4");
}

struct InboundCase {
    const char* name;
    const char* protocol;
    const char* droppedLine;  // the layer's own line, or nullptr where the broker keeps it back
};

void PrintTo(const InboundCase& c, std::ostream* os) { *os << c.name; }

class MqttifInboundBoundTest : public MqttifTest, public testing::WithParamInterface<InboundCase> {};

// A command larger than max_packet_size never reaches the receive function; the next one does.
TEST_P(MqttifInboundBoundTest, AMessageOverTheMaximumPacketSizeIsNotHandedOver) {
    MosquittoBroker broker;
    useConfig(broker.uri(), std::string(R"("topic_sub": "site/in", "max_packet_size": 1024, "protocol_version": )") +
                                quoted(GetParam().protocol));
    openSession();
    setReceive(Received::collect);
    testing::internal::CaptureStderr();
    MqttTestClient server(broker.uri());
    ASSERT_TRUE(server.publish("site/in", std::string(2000, 'x')));
    ASSERT_TRUE(server.publish("site/in", "next"));
    const bool arrived = Received::waitFor(1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(arrived) << err;
    EXPECT_EQ(receivedPayloads(), std::vector<std::string>{"next"});
    if (GetParam().droppedLine != nullptr) {
        EXPECT_NE(err.find(GetParam().droppedLine), std::string::npos) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, MqttifInboundBoundTest,
    testing::Values(InboundCase{"Mqtt5", "5", nullptr},
                    InboundCase{"Mqtt311", "3.1.1",
                                "mqttif: message of 2016 bytes on site/in dropped: larger than max_packet_size (1024)"}),
    [](const testing::TestParamInfo<InboundCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vppcmd_test
