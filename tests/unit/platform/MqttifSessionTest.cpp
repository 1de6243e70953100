// The MQTT layer against a real mosquitto: topics, receiving, publishing, reconnecting, closing.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "MosquittoBroker.h"
#include "MqttTestClient.h"
#include "MqttifFixture.h"
#include "mqttif.h"
#include "mqttif_internal.h"

namespace vppcmd_test {
namespace {

using Topic = std::array<char, MQTTIF_TOPIC_BUFFER_SIZE>;

// Each test gets its own broker, started by the member's construction before the test body runs.
class MqttifSessionTest : public MqttifTest {
protected:
    MosquittoBroker _broker;
};

// The topics are built from the client id: "orvvpp/<id>/result" to publish and
// "orvvpp/<id>/command" to subscribe.
TEST_F(MqttifSessionTest, LearnsTopicsDerivedFromTheClientId) {
    useConfig(_broker.uri(), R"("client_id": "gw-7")");
    // Before the session is opened the status reads 0, not connected.
    EXPECT_EQ(getConnectStatus(), 0);
    openSession();

    Topic pub;
    Topic sub;
    ASSERT_EQ(getTopicPub(pub.data()), 0);
    ASSERT_EQ(getTopicSub(sub.data()), 0);
    EXPECT_STREQ(pub.data(), "orvvpp/gw-7/result");
    EXPECT_STREQ(sub.data(), "orvvpp/gw-7/command");
    EXPECT_EQ(getConnectStatus(), 1);
}

TEST_F(MqttifSessionTest, HandsSubscribedMessagesOverAsTerminatedTexts) {
    useConfig(_broker.uri(), R"("topic_sub": "site/in")");
    openSession();
    setReceive(Received::collect);

    // A long payload first: the short one after it must not carry any of its bytes.
    const std::string longPayload(5000, 'L');
    MqttTestClient server(_broker.uri());
    ASSERT_TRUE(server.publish("site/in", longPayload));
    ASSERT_TRUE(server.publish("site/in", R"({"order":[]})"));
    // Waits until two messages were collected; they are expected in the order they were published.
    ASSERT_TRUE(Received::waitFor(2));

    const auto received = Received::all();
    EXPECT_EQ(received[0].topic, "site/in");
    EXPECT_EQ(received[0].payload, longPayload);
    EXPECT_EQ(received[1].topic, "site/in");
    EXPECT_EQ(received[1].payload, R"({"order":[]})");
}

TEST_F(MqttifSessionTest, KeepsMessagesThatArriveBeforeAReceiverIsRegistered) {
    useConfig(_broker.uri(), R"("client_id": "early-bird", "topic_sub": "site/in")");
    openSession();

    MqttTestClient server(_broker.uri());
    ASSERT_TRUE(server.publish("site/in", "first"));
    ASSERT_TRUE(server.publish("site/in", "second"));
    // The layer acknowledges a message when it takes it in; once both are acknowledged they
    // wait inside the layer for a receive function.
    ASSERT_TRUE(_broker.waitForLog("Received PUBACK from early-bird (Mid: 2"));
    setReceive(Received::collect);

    ASSERT_TRUE(Received::waitFor(2));
    const auto received = Received::all();
    EXPECT_EQ(received[0].payload, "first");
    EXPECT_EQ(received[1].payload, "second");
}

TEST_F(MqttifSessionTest, PublishesOnThePublishTopic) {
    useConfig(_broker.uri(), R"("topic_pub": "site/out")");
    MqttTestClient server(_broker.uri());
    // The test client subscribes before the session opens, so the single publish cannot arrive
    // before the subscription exists.
    ASSERT_TRUE(server.subscribe("site/out"));
    openSession();

    std::vector<char> scratch(512000);
    // A 512000-byte scratch buffer is passed here; the other calls of dataSend pass nullptr.
    ASSERT_EQ(dataSend(1, 0, R"({"values":[]})", scratch.data()), 0);
    ASSERT_TRUE(server.waitForMessages(1));
    EXPECT_EQ(server.messages()[0].topic, "site/out");
    EXPECT_EQ(server.messages()[0].payload, R"({"values":[]})");
}

TEST_F(MqttifSessionTest, ReconnectsAndSubscribesAgainAfterTheBrokerRestarts) {
    useConfig(_broker.uri(), R"("topic_sub": "site/in", "topic_pub": "site/out")");
    openSession();
    setReceive(Received::collect);

    // Capture runs across the loss and the reconnect, so both lines of the layer are caught.
    testing::internal::CaptureStderr();
    _broker.stop();
    ASSERT_TRUE(waitFor([] { return getConnectStatus() == 0; }));

    _broker.start();
    // Reconnecting can take longer than the default wait, hence the 30 s limit.
    ASSERT_TRUE(waitFor([] { return getConnectStatus() == 1; }, std::chrono::seconds(30)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("mqttif: connection to " + _broker.uri() + " lost"), std::string::npos) << err;
    EXPECT_NE(err.find("mqttif: connection to " + _broker.uri() + " restored"), std::string::npos) << err;
    // The test client is created after the restart, so it connects to the broker now running.
    MqttTestClient server(_broker.uri());
    ASSERT_TRUE(server.subscribe("site/out"));
    // Arrives only if the layer subscribed again on its new connection.
    ASSERT_TRUE(server.publish("site/in", "after restart"));
    ASSERT_TRUE(Received::waitFor(1));
    EXPECT_EQ(Received::all()[0].payload, "after restart");
    // The publish topic must work on the new connection as well.
    ASSERT_EQ(dataSend(1, 0, "back", nullptr), 0);
    ASSERT_TRUE(server.waitForMessages(1));
    EXPECT_EQ(server.messages()[0].payload, "back");
}

TEST_F(MqttifSessionTest, FailsWhenNoBrokerListens) {
    // freeLoopbackPort provides the port for an address where no broker listens.
    useConfig("tcp://127.0.0.1:" + std::to_string(freeLoopbackPort()));
    // Configuration and mode succeed without a connection; only setup contacts the broker.
    ASSERT_EQ(initialize(), 0);
    ASSERT_EQ(setMode(MODE_MQTT), 0);
    testing::internal::CaptureStderr();
    EXPECT_NE(setup(APP_DEZ), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("mqttif: cannot connect to tcp://127.0.0.1:"),
              std::string::npos);

    // After the failed setup the layer reports no connection, no topics and refuses to send.
    Topic topic;
    EXPECT_EQ(getConnectStatus(), 0);
    EXPECT_NE(getTopicPub(topic.data()), 0);
    EXPECT_NE(getTopicSub(topic.data()), 0);
    EXPECT_NE(dataSend(1, 0, "{}", nullptr), 0);
}

// Nagle's algorithm on this socket would hold each result back until the broker's delayed ACK.
TEST_F(MqttifSessionTest, BrokerConnectionSendsWithoutDelay) {
    useConfig(_broker.uri());
    openSession();
    // The layer exposes its socket, so the option can be read from the connection actually in use.
    const int fd = mqttif::brokerSocket();
    ASSERT_GE(fd, 0);
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    // TCP_NODELAY set to a nonzero value means Nagle's algorithm is off for this socket.
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);
}

// An exception from the receive function must not unwind into the library's thread: it costs
// that one message, and the next is delivered.
TEST_F(MqttifSessionTest, AThrowingReceiverLosesOnlyItsMessage) {
    useConfig(_broker.uri(), R"("topic_sub": "site/in")");
    openSession();
    // Only the payload "bad" throws; every other message is collected.
    setReceive([](const char* topic, const char* message) {
        if (std::strcmp(message, "bad") == 0) {
            throw std::runtime_error("receiver failed");
        }
        Received::collect(topic, message);
    });
    MqttTestClient server(_broker.uri());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(server.publish("site/in", "bad"));
    ASSERT_TRUE(server.publish("site/in", "good"));
    // The wait result is stored and stderr read before asserting, so a failed assertion cannot
    // leave the capture running.
    const bool delivered = Received::waitFor(1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(delivered);
    // The first collected payload is "good", since "bad" never reached Received::collect.
    EXPECT_EQ(Received::all()[0].payload, "good");
    EXPECT_NE(err.find("mqttif: message callback: receiver failed; its event is dropped\n"), std::string::npos)
        << err;
}

struct TopicLengthCase {
    std::size_t length;
    bool fits;
};

// Prints only the length so a failing case names itself briefly.
void PrintTo(const TopicLengthCase& c, std::ostream* os) { *os << "length " << c.length; }

class MqttifTopicLengthTest : public MqttifSessionTest, public testing::WithParamInterface<TopicLengthCase> {};

// The buffers are exactly MQTTIF_TOPIC_BUFFER_SIZE bytes, so AddressSanitizer sees any overflow.
// A topic that does not fit is refused with the configuration, before any connection.
TEST_P(MqttifTopicLengthTest, TopicFitsOnlyWithItsTerminator) {
    // "t/" plus length - 2 characters makes a topic of exactly `length` bytes: 127 gives "t/" and
    // 125 'x'.
    const std::string topic = "t/" + std::string(GetParam().length - 2, 'x');
    // Both topics get the same text, so either buffer would show an overflow.
    useConfig(_broker.uri(), R"("topic_pub": )" + quoted(topic) + R"(, "topic_sub": )" + quoted(topic));
    // Refused lengths stop at initialize; no session is opened for them.
    if (!GetParam().fits) {
        testing::internal::CaptureStderr();
        EXPECT_NE(initialize(), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        // The message names topic_sub with its length and the limit of 127.
        EXPECT_NE(err.find("\"topic_sub\" too long: " + std::to_string(GetParam().length) + " bytes, the most is 127"),
                  std::string::npos)
            << err;
        return;
    }
    openSession();

    // Heap allocation of exactly one Topic each places the sanitizer's guard right after the last
    // byte.
    auto pub = std::make_unique<Topic>();
    auto sub = std::make_unique<Topic>();
    testing::internal::CaptureStderr();
    // This branch runs only for cases that fit, so both calls must return 0 and write nothing to
    // stderr.
    EXPECT_EQ(getTopicPub(pub->data()) == 0, GetParam().fits);
    EXPECT_EQ(getTopicSub(sub->data()) == 0, GetParam().fits);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    // The copied topic must come back whole, with the terminator in the last byte for the 127-byte
    // case.
    EXPECT_EQ(std::string(pub->data()), topic);
    EXPECT_EQ(std::string(sub->data()), topic);
}

// 127 is the longest accepted length, 128 the first refused one, and 300 far beyond it.
INSTANTIATE_TEST_SUITE_P(Lengths, MqttifTopicLengthTest,
                         testing::Values(TopicLengthCase{127, true}, TopicLengthCase{128, false},
                                         TopicLengthCase{300, false}),
                         [](const testing::TestParamInfo<TopicLengthCase>& info) {
                             // Names the instances Length127, Length128 and Length300.
                             return "Length" + std::to_string(info.param.length);
                         });

TEST_F(MqttifSessionTest, DestroyWaitsForAReceiveCallInProgress) {
    // Statics let the capture-free lambdas below reach these flags.
    static std::atomic<bool> entered{false};
    static std::atomic<bool> release{false};
    static std::atomic<bool> finished{false};
    // Reset on each run, since statics keep their values if the test is repeated.
    entered = false;
    release = false;
    finished = false;
    useConfig(_broker.uri(), R"("topic_sub": "site/in")");
    openSession();
    // The receive function signals that it started, then blocks until the test releases it.
    setReceive([](const char*, const char*) {
        entered = true;
        waitFor([] { return release.load(); });
        finished = true;
    });
    MqttTestClient server(_broker.uri());
    // Not waited for: the acknowledgement may wait behind the blocked receive call.
    server.publish("site/in", "slow", false, std::chrono::milliseconds(0));
    // From here on a receive call is in progress.
    ASSERT_TRUE(waitFor([] { return entered.load(); }));

    std::atomic<bool> destroyed{false};
    std::atomic<bool> finishedWhenDestroyed{false};
    // destroy runs on another thread, since on this one it would block until release is set below.
    std::thread closer([&] {
        destroy();
        // Records whether the receive function had finished at the moment destroy returned.
        finishedWhenDestroyed = finished.load();
        destroyed = true;
    });
    // destroy must still be waiting while the receive function runs.
    EXPECT_FALSE(waitFor([&] { return destroyed.load(); }, std::chrono::milliseconds(300)));
    // Unblocks the receive function; destroy may return only after this.
    release = true;
    closer.join();
    // True only if destroy waited for the receive call to end.
    EXPECT_TRUE(finishedWhenDestroyed);
}

TEST_F(MqttifSessionTest, StopsDeliveringOnceDestroyedAndCanStartAgain) {
    useConfig(_broker.uri(), R"("topic_sub": "site/in")");
    openSession();
    setReceive(Received::collect);
    // The second destroy must be harmless on a session already closed.
    destroy();
    destroy();
    EXPECT_EQ(getConnectStatus(), 0);

    MqttTestClient server(_broker.uri());
    // Published with no session open; the next session must not receive it.
    ASSERT_TRUE(server.publish("site/in", "nobody listens"));

    openSession();
    setReceive(Received::collect);
    ASSERT_TRUE(server.publish("site/in", "second session"));
    ASSERT_TRUE(Received::waitFor(1));
    const auto received = Received::all();
    // Exactly one message: the one published before the second session must not be delivered.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].payload, "second session");
}

// Holds the tag of the last message the layer reported acknowledged; 0 means none yet.
std::atomic<unsigned long long> acknowledgedTag{0};

// Done callback: records the tag only for the acknowledged outcome and ignores the others.
void noteAcknowledged(unsigned long long tag, int how) {
    if (how == MQTTIF_DONE_ACKNOWLEDGED) {
        acknowledgedTag.store(tag);
    }
}

// A stop closes the door first: once the broker confirmed the unsubscribe, a command sent to
// the topic is not handed over (and so not acknowledged and dropped).
TEST_F(MqttifSessionTest, NothingArrivesAfterTheUnsubscribeIsConfirmed) {
    // qos 1 is set, so the marker below is acknowledged by the broker.
    useConfig(_broker.uri(), R"("topic_sub": "site/in", "topic_pub": "site/out", "qos": 1)");
    openSession();
    setReceive(Received::collect);
    MqttTestClient server(_broker.uri());
    ASSERT_TRUE(server.publish("site/in", "before"));
    ASSERT_TRUE(Received::waitFor(1));

    // 1 means the broker confirmed the unsubscribe within the 10000 given.
    ASSERT_EQ(mqttif_unsubscribe(10000), 1);
    ASSERT_TRUE(server.publish("site/in", "after"));  // the broker has routed it when this returns
    // The broker's acknowledgement of a later publish of ours comes behind anything it routed to
    // us before, on the same connection.
    acknowledgedTag.store(0);
    mqttif_setDone(noteAcknowledged);
    // A marker with tag 7; its acknowledgement shows the broker has handled everything routed to
    // this connection before it.
    ASSERT_EQ(mqttif_sendTagged("marker", 7), 0);
    const bool acknowledged = waitFor([] { return acknowledgedTag.load() == 7; });
    // The callback is removed before any assertion, so it does not stay installed if one fails.
    mqttif_setDone(nullptr);
    ASSERT_TRUE(acknowledged);
    const auto received = Received::all();
    // Only "before" arrived; "after", sent once the unsubscribe was confirmed, was not handed
    // over.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].payload, "before");
    destroy();
    // After destroy there is no session, and unsubscribe returns -1.
    EXPECT_EQ(mqttif_unsubscribe(0), -1);
}

}  // namespace
}  // namespace vppcmd_test
