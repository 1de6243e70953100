// The MQTT layer keeps trying: refusals, silent brokers, MQTT 3.1.1 brokers, a broker list,
// refused subscriptions and messages a resumed session delivers again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <memory>
#include <vector>

#include "MosquittoBroker.h"
#include "MqttRelay.h"
#include "MqttTestClient.h"
#include "MqttifFixture.h"
#include "mqttif.h"
#include "mqttif_internal.h"

namespace vppcmd_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The bound on every wait for the layer's own reconnect work, from a cut or broker restart until
// the expected status, log line or connect status appears.
constexpr auto RECONNECT_TIMEOUT = seconds(30);
// What "promptly" allows a destroy: the layer's own bound plus a slow machine's margin.
constexpr auto PROMPT = milliseconds(2500);

// A substring match, so a check can name a fragment such as "), next attempt in " whatever delay
// or reason surrounds it.
bool statusHas(const std::string& text) { return mqttif::statusText().find(text) != std::string::npos; }

// Measures one call on the steady clock, truncated to whole milliseconds, so setup and destroy can
// be checked against PROMPT.
milliseconds timeOf(const std::function<void()>& step) {
    const auto start = Clock::now();
    step();
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// The server's side: publishes `payload` on site/in and expects the layer to hand it over.
void expectServed(const std::string& uri, const std::string& payload, std::size_t count) {
    // A separate client on uri, not the layer. count is the total received since SetUp, so callers
    // pass 1, 2, 3 as messages accumulate, and only the newest payload is compared.
    MqttTestClient server(uri);
    ASSERT_TRUE(server.publish("site/in", payload));
    ASSERT_TRUE(Received::waitFor(count));
    EXPECT_EQ(Received::all().back().payload, payload);
}

// ---------------------------------------------------------------------------------------------

class MqttifReconnectTest : public MqttifTest {
protected:
    // Each test gets its own broker, so turning off anonymous access and restarting it cannot
    // affect other tests.
    MosquittoBroker _broker;
};

// A credentials or ACL change on the broker refuses the client for a while; it comes back by
// itself once the broker lets it in again.
TEST_F(MqttifReconnectTest, ComesBackAfterTheBrokerRefusedItForAWhile) {
    useConfig(_broker.uri(), R"("client_id": "gw-refused", "topic_sub": "site/in")");
    openSession();
    setReceive(Received::collect);
    EXPECT_EQ(mqttif::statusText(), "serving, connected to " + _broker.uri());

    // Capture starts before the broker goes down so the refusal, retry and restore lines all end
    // up in err.
    testing::internal::CaptureStderr();
    _broker.stop();
    _broker.setAnonymousAllowed(false);
    _broker.start();
    // The refusal must show on both sides: in the broker's log and in the layer's status with its
    // retry delay. If the log wait fails, the && skips the status wait.
    const bool refused = _broker.waitForLog("not authorised", RECONNECT_TIMEOUT) &&
                         waitFor([] { return statusHas("(Not authorized), next attempt in "); }, RECONNECT_TIMEOUT);
    _broker.stop();
    _broker.setAnonymousAllowed(true);
    _broker.start();
    const bool back = waitFor([] { return getConnectStatus() == 1; }, RECONNECT_TIMEOUT);
    // Capture ends before any ASSERT, so a failing assertion's early return does not leave stderr
    // redirected, and err can be attached to each failure message.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(refused) << err;
    ASSERT_TRUE(back) << err;
    EXPECT_NE(err.find("mqttif: connection to " + _broker.uri() + " refused (Not authorized)"), std::string::npos)
        << err;
    EXPECT_NE(err.find("mqttif: next attempt in "), std::string::npos) << err;
    EXPECT_NE(err.find("mqttif: connection to " + _broker.uri() + " restored (MQTT 5)"), std::string::npos) << err;
    EXPECT_EQ(mqttif::statusText(), "serving, connected to " + _broker.uri());
    expectServed(_broker.uri(), "after the refusal", 1);
}

// ---------------------------------------------------------------------------------------------
// Brokers that never answer

// A listener whose accept queue is full: the kernel drops further SYNs, as a dead route does.
class FullListener {
public:
    // Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back.
    // With a backlog of 0 and four non-blocking connects that nothing accepts, the queue is full.
    // The connect results are ignored because a non-blocking connect may only report that it is in
    // progress.
    FullListener() {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (_fd < 0 || bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(_fd, 0) != 0 ||
            getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot set up the full listener");
        }
        _port = ntohs(addr.sin_port);
        for (int i = 0; i < 4; ++i) {
            const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            [[maybe_unused]] const int rc = connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            _fillers.push_back(filler);
        }
    }
    // Closes the queued client sockets before the listener itself.
    ~FullListener() {
        for (int fd : _fillers) {
            close(fd);
        }
        close(_fd);
    }
    // Takes the scheme so the same listener serves both the tcp and the ssl cases.
    std::string uri(const char* scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(_port); }

private:
    int _fd = -1;
    int _port = 0;
    std::vector<int> _fillers;
};

// fullQueue picks between a FullListener and a stalled MqttRelay. The "ssl" scheme with the relay
// gives a peer that never completes the TLS handshake.
struct SilentCase {
    const char* name;
    bool fullQueue;  // else a peer that accepts and never answers
    const char* scheme;
};

// Lets gtest print a failing case by its name instead of by its bytes.
void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class MqttifSilentBrokerTest : public MqttifTest, public testing::WithParamInterface<SilentCase> {};

TEST_P(MqttifSilentBrokerTest, SetupGivesUpWithinTheConnectTimeout) {
    // Both peers are built for every case; the uri decides which one the layer is pointed at.
    FullListener full;
    MqttRelay stalled(freeLoopbackPort(), true);
    stalled.stall(true);
    const std::string uri = GetParam().fullQueue ? full.uri(GetParam().scheme) : stalled.uri(GetParam().scheme);
    // A 1000 ms timeout gives the expected "no answer within 1 s" text and the bound of seconds(1)
    // + PROMPT.
    useConfig(uri, R"("connect_timeout_ms": 1000)");
    ASSERT_EQ(initialize(), 0);
    ASSERT_EQ(setMode(MODE_MQTT), 0);
    testing::internal::CaptureStderr();
    int rc = 0;
    // Only setup is timed; initialize and setMode ran before the clock started.
    const auto took = timeOf([&rc] { rc = setup(APP_DEZ); });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(rc, 0);
    EXPECT_LT(took, seconds(1) + PROMPT) << err;
    EXPECT_NE(err.find("mqttif: cannot connect to " + uri + ": no answer within 1 s"), std::string::npos) << err;
}

// The lambda names each instance after its case, e.g. SynDropped, so test names carry the case
// name.
INSTANTIATE_TEST_SUITE_P(Listeners, MqttifSilentBrokerTest,
                         testing::Values(SilentCase{"SynDropped", true, "tcp"},
                                         SilentCase{"NoConnack", false, "tcp"},
                                         SilentCase{"NoTlsHandshake", false, "ssl"}),
                         [](const testing::TestParamInfo<SilentCase>& info) { return std::string(info.param.name); });

// The daemon hands setup its signal descriptor: a stop asked for during a long start ends the
// start instead of waiting for every broker of the list.
TEST_F(MqttifTest, SetupGivesUpWhenTheApplicationIsAskedToStop) {
    // Two full listeners with a 30 s timeout each: setup could end within PROMPT only through the
    // stop byte, not by working through the list.
    FullListener first;
    FullListener second;
    useConfig(first.uri("tcp"), R"("broker_uri": [)" + quoted(first.uri("tcp")) + ", " + quoted(second.uri("tcp")) +
                                    R"(], "connect_timeout_ms": 30000)");
    // The pipe's read end becomes the layer's stop descriptor. A thread writes one byte to it 300
    // ms into setup.
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    mqttif::setStopDescriptor(stop[0]);
    ASSERT_EQ(initialize(), 0);
    ASSERT_EQ(setMode(MODE_MQTT), 0);
    std::thread signal([&stop] {
        std::this_thread::sleep_for(milliseconds(300));
        [[maybe_unused]] const ssize_t n = write(stop[1], "x", 1);
    });
    testing::internal::CaptureStderr();
    int rc = 0;
    const auto took = timeOf([&rc] { rc = setup(APP_DEZ); });
    const std::string err = testing::internal::GetCapturedStderr();
    // The thread is joined and the stop descriptor reset to -1 before the pipe is closed, so no
    // later test hands the layer a closed descriptor.
    signal.join();
    mqttif::setStopDescriptor(-1);
    close(stop[0]);
    close(stop[1]);
    EXPECT_NE(rc, 0);
    EXPECT_LT(took, PROMPT) << err;
    EXPECT_NE(err.find("mqttif: setup: the application is stopping; no session"), std::string::npos) << err;
}

// _relay is declared after _broker, and members are initialised in declaration order, so
// _broker.port() is valid when the relay is built.
class MqttifRelayedTest : public MqttifTest {
protected:
    MosquittoBroker _broker;
    MqttRelay _relay{_broker.port()};
};

TEST_F(MqttifRelayedTest, DestroyIsPromptWhileWaitingForAnAnswer) {
    // With a 60 s connect timeout, destroy can only be prompt by cutting the wait short, not by
    // letting the timeout run out.
    useConfig(_relay.uri(), R"("topic_sub": "site/in", "connect_timeout_ms": 60000)");
    openSession();
    testing::internal::CaptureStderr();
    // Stall comes before the cut, so the reconnect is accepted but never answered. accepted()
    // rising past before shows that an attempt is waiting.
    _relay.stall(true);
    const int before = _relay.accepted();
    _relay.cut();
    const bool attempting = waitFor([&] { return _relay.accepted() > before; }, RECONNECT_TIMEOUT);
    const auto took = timeOf([] { destroy(); });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(attempting) << err;
    EXPECT_LT(took, PROMPT) << err;
}

TEST_F(MqttifRelayedTest, DestroyIsPromptDuringTheBackOff) {
    // protocol_version "5" keeps the layer from trying 3.1.1 after the relay closes its CONNECT,
    // so it keeps failing and pausing.
    useConfig(_relay.uri(), R"("topic_sub": "site/in", "protocol_version": "5")");
    openSession();
    testing::internal::CaptureStderr();
    _relay.refuseV5(MqttRelay::V5Refusal::close);
    const int before = _relay.v5Connects();
    _relay.cut();
    // In the pause after the second failed round.
    const bool pausing = waitFor(
        [&] { return _relay.v5Connects() >= before + 2 && statusHas("), next attempt in "); }, RECONNECT_TIMEOUT);
    const auto took = timeOf([] { destroy(); });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(pausing) << err;
    EXPECT_LT(took, PROMPT) << err;
}

// Resumes one character past each match, so overlapping occurrences are each counted.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(MqttifRelayedTest, AFailureThatRepeatsIsWrittenOnceAMinute) {
    // With reconnect_max 1 the expected pause is "next attempt in 1 s", so four V5 CONNECTs fit
    // well within RECONNECT_TIMEOUT.
    useConfig(_relay.uri(), R"("topic_sub": "site/in", "protocol_version": "5", "reconnect_max": 1)");
    openSession();
    testing::internal::CaptureStderr();
    _relay.refuseV5(MqttRelay::V5Refusal::close);
    const int before = _relay.v5Connects();
    _relay.cut();
    const bool repeated = waitFor([&] { return _relay.v5Connects() >= before + 4; }, RECONNECT_TIMEOUT);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(repeated) << err;
    // Over those repeated failures, the loss and the first failed attempt are each expected once
    // and the pause twice; the status still shows the current pause.
    EXPECT_EQ(occurrences(err, "mqttif: connection to " + _relay.uri() + " lost ("), 1U) << err;
    EXPECT_EQ(occurrences(err, "mqttif: cannot connect to " + _relay.uri() + ": "), 1U) << err;
    EXPECT_EQ(occurrences(err, "mqttif: next attempt in 1 s"), 2U) << err;
    EXPECT_TRUE(statusHas("), next attempt in 1 s")) << mqttif::statusText();
}

// ---------------------------------------------------------------------------------------------
// MQTT 3.1.1 brokers

struct VersionCase {
    // refusal sets how the relay answers a V5 CONNECT. An expiry of 0 asks for a clean session.
    // connects is setup's expected result, and triesV5 says whether the relay should see any V5
    // CONNECT.
    const char* name;
    MqttRelay::V5Refusal refusal;
    const char* setting;  // protocol_version, or "" for the default
    int sessionExpiry;
    bool connects;
    bool triesV5;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class MqttifVersionTest : public MqttifRelayedTest, public testing::WithParamInterface<VersionCase> {};

TEST_P(MqttifVersionTest, SpeaksWhatTheBrokerTakes) {
    const VersionCase& c = GetParam();
    _relay.refuseV5(c.refusal);
    std::string members =
        R"("client_id": "gw-version", "topic_sub": "site/in", "connect_timeout_ms": 2000, "session_expiry": )" +
        std::to_string(c.sessionExpiry);
    // An empty setting leaves protocol_version out, so the layer's default applies.
    if (c.setting[0] != '\0') {
        members += R"(, "protocol_version": )" + quoted(c.setting);
    }
    useConfig(_relay.uri(), members);
    ASSERT_EQ(initialize(), 0);
    ASSERT_EQ(setMode(MODE_MQTT), 0);
    testing::internal::CaptureStderr();
    // Kept as a bool so the captured stderr is collected before ASSERT_EQ can return.
    const bool connected = setup(APP_DEZ) == 0;
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(connected, c.connects) << err;
    EXPECT_EQ(_relay.v5Connects() > 0, c.triesV5);
    if (!c.connects) {
        return;
    }
    // Any 3.1.1 CONNECT seen by the relay means the session runs on 3.1.1, which picks the
    // expected protocol text in the log line.
    const bool v311 = _relay.v311Connects() > 0;
    EXPECT_NE(err.find(std::string("mqttif: connected to ") + _relay.uri() + (v311 ? " (MQTT 3.1.1)" : " (MQTT 5)")),
              std::string::npos)
        << err;
    setReceive(Received::collect);
    // Published on the broker directly; it reaches the layer through the relay.
    expectServed(_broker.uri(), "first", 1);

    // The session rules hold across a reconnect: with a kept session, what was sent meanwhile
    // arrives; a clean one starts empty.
    testing::internal::CaptureStderr();
    const int v5Before = _relay.v5Connects();
    // Stalling before the cut keeps the layer disconnected while "while away" is published.
    // Releasing the stall then lets it reconnect.
    _relay.stall(true);
    _relay.cut();
    ASSERT_TRUE(waitFor([] { return getConnectStatus() == 0; }));
    {
        // The server client is scoped so it is gone before the layer comes back.
        MqttTestClient server(_broker.uri());
        ASSERT_TRUE(server.publish("site/in", "while away"));
    }
    _relay.stall(false);
    const bool back = waitFor([] { return getConnectStatus() == 1; }, RECONNECT_TIMEOUT);
    err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(back) << err;
    // A V5 CONNECT on reconnect is expected only if the case tries V5 and the first session was
    // not 3.1.1; a broker found to need 3.1.1 gets 3.1.1 again.
    EXPECT_EQ(_relay.v5Connects() > v5Before, c.triesV5 && !v311) << "a broker found to be 3.1.1 stays so";
    // A kept session makes the broker queue "while away" for the layer, so it arrives second and
    // "back" third. A clean session loses it, so "back" arrives second.
    if (c.sessionExpiry > 0) {
        ASSERT_TRUE(Received::waitFor(2));
        EXPECT_EQ(Received::all()[1].payload, "while away");
        expectServed(_broker.uri(), "back", 3);
    } else {
        expectServed(_broker.uri(), "back", 2);
        EXPECT_EQ(Received::all()[1].payload, "back");
    }
}

// For example, Only5Configured has the relay close V5 with only MQTT 5 allowed, so setup fails
// after trying V5. RefusesV5CleanSessions connects with an expiry of 0.
INSTANTIATE_TEST_SUITE_P(
    Brokers, MqttifVersionTest,
    testing::Values(VersionCase{"V5Broker", MqttRelay::V5Refusal::none, "", 600, true, true},
                    VersionCase{"ClosesOnV5", MqttRelay::V5Refusal::close, "", 600, true, true},
                    VersionCase{"RefusesV5WithCode1", MqttRelay::V5Refusal::connack1, "", 600, true, true},
                    VersionCase{"RefusesV5CleanSessions", MqttRelay::V5Refusal::connack1, "auto", 0, true, true},
                    VersionCase{"Only311Configured", MqttRelay::V5Refusal::close, "3.1.1", 600, true, false},
                    VersionCase{"Only5Configured", MqttRelay::V5Refusal::close, "5", 600, false, true}),
    [](const testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

// A broker going down closes a CONNECT unanswered, as one that refuses MQTT 5 may: when 3.1.1
// is not accepted either, the next attempt is MQTT 5 again, and the broker back up is served with it.
TEST_F(MqttifRelayedTest, ABrokerGoingDownIsNotTakenForOneWithoutMqtt5) {
    useConfig(_relay.uri(), R"("client_id": "gw-down", "topic_sub": "site/in", "session_expiry": 0)");
    openSession();
    testing::internal::CaptureStderr();
    const int v311Before = _relay.v311Connects();
    const int v5Before = _relay.v5Connects();
    // goingDown closes the V5 CONNECT. The layer is expected to try 3.1.1 exactly once, give up on
    // it, and succeed with V5 on the attempt after.
    _relay.refuseV5(MqttRelay::V5Refusal::goingDown);
    _relay.cut();
    // The CONNECT closed, then the one that passes.
    const bool back =
        waitFor([&] { return _relay.v5Connects() >= v5Before + 2 && getConnectStatus() == 1; }, RECONNECT_TIMEOUT);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(back) << err;
    EXPECT_EQ(_relay.v311Connects(), v311Before + 1) << err;
    EXPECT_NE(err.find("mqttif: " + _relay.uri() + " did not accept MQTT 3.1.1 either; MQTT 5 again from the next "
                       "attempt"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("mqttif: connection to " + _relay.uri() + " restored (MQTT 5)"), std::string::npos) << err;
}

// ---------------------------------------------------------------------------------------------
// A list of brokers

TEST_F(MqttifTest, MovesAlongTheBrokerListAndKeepsToTheOneThatWorks) {
    // first is stopped before setup, so the layer must move past it to second. reconnect_max 2
    // keeps the pauses between rounds short.
    MosquittoBroker first;
    MosquittoBroker second;
    first.stop();
    useConfig(first.uri(), R"("broker_uri": [)" + quoted(first.uri()) + ", " + quoted(second.uri()) +
                               R"(], "topic_sub": "site/in", "reconnect_max": 2)");
    testing::internal::CaptureStderr();
    openSession();
    setReceive(Received::collect);
    EXPECT_EQ(mqttif::statusText(), "serving, connected to " + second.uri());
    expectServed(second.uri(), "from the second", 1);

    // Swapping which broker runs forces a move to first and then back to second. expectServed runs
    // only after a move has happened, and the move results are asserted once capture ends.
    first.start();
    second.stop();
    const bool movedToFirst =
        waitFor([&] { return statusHas("serving, connected to " + first.uri()); }, RECONNECT_TIMEOUT);
    if (movedToFirst) {
        expectServed(first.uri(), "from the first", 2);
    }
    second.start();
    first.stop();
    const bool movedBack =
        waitFor([&] { return statusHas("serving, connected to " + second.uri()); }, RECONNECT_TIMEOUT);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(movedToFirst) << err;
    ASSERT_TRUE(movedBack) << err;
    // Third message since SetUp: one served on each broker the layer moved to.
    expectServed(second.uri(), "from the second again", 3);
    EXPECT_NE(err.find("mqttif: cannot connect to " + first.uri()), std::string::npos) << err;
    EXPECT_NE(err.find("mqttif: connected to " + second.uri() + " (MQTT 5)"), std::string::npos) << err;
    EXPECT_NE(err.find("mqttif: moved to " + first.uri() + " (MQTT 5)"), std::string::npos) << err;
    EXPECT_NE(err.find("mqttif: moved to " + second.uri() + " (MQTT 5)"), std::string::npos) << err;
}

// ---------------------------------------------------------------------------------------------
// Refused subscriptions and messages delivered again

TEST_F(MqttifRelayedTest, ARefusedSubscriptionIsTriedAgainUntilItIsGranted) {
    useConfig(_relay.uri(), R"("topic_sub": "site/in", "reconnect_max": 2)");
    openSession();
    setReceive(Received::collect);
    testing::internal::CaptureStderr();
    // Subscriptions are refused before the cut, so the reconnect's SUBACK fails. The layer then
    // shows "(subscription refused)" and reports itself as not connected.
    _relay.refuseSubscriptions(true);
    _relay.cut();
    const bool refused = waitFor([] { return statusHas("(subscription refused)"); }, RECONNECT_TIMEOUT);
    EXPECT_EQ(getConnectStatus(), 0);
    _relay.refuseSubscriptions(false);
    const bool back = waitFor([] { return getConnectStatus() == 1; }, RECONNECT_TIMEOUT);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(refused) << err;
    ASSERT_TRUE(back) << err;
    EXPECT_NE(err.find("mqttif: subscription to site/in refused by " + _relay.uri() + " (Not authorized)"),
              std::string::npos)
        << err;
    // 1 because nothing was published to the layer before this test's refusal.
    expectServed(_broker.uri(), "subscribed again", 1);
}

TEST_F(MqttifRelayedTest, ACommandDeliveredAgainAfterAReconnectIsHandedOverOnce) {
    useConfig(_relay.uri(), R"("client_id": "gw-again", "topic_sub": "site/in")");
    openSession();
    setReceive(Received::collect);
    testing::internal::CaptureStderr();
    MqttTestClient server(_broker.uri());
    _relay.dropClientAcks(true);  // the broker never learns that the command arrived
    ASSERT_TRUE(server.publish("site/in", R"({"order":[{"type":"write"}]})"));
    ASSERT_TRUE(Received::waitFor(1));
    // Waits until the relay has dropped at least one acknowledgement, so the broker still holds
    // the command as unacknowledged.
    ASSERT_TRUE(waitFor([this] { return _relay.droppedAcks() > 0; }));
    _relay.dropClientAcks(false);
    // Acks are turned back on before the cut. On reconnect the broker resends the command with DUP
    // set, which its log shows as "(d1, q1".
    _relay.cut();
    const bool redelivered = _broker.waitForLog("Sending PUBLISH to gw-again (d1, q1", RECONNECT_TIMEOUT) &&
                             waitFor([] { return getConnectStatus() == 1; }, RECONNECT_TIMEOUT);
    // The same text sent again is a new command.
    const bool sentAgain = redelivered && server.publish("site/in", R"({"order":[{"type":"write"}]})");
    // Two messages means the redelivery was not handed over and the new publish was.
    const bool handedOver = sentAgain && Received::waitFor(2);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(redelivered) << err;
    ASSERT_TRUE(handedOver) << err;
    // No third message within 300 ms, so the redelivered copy is not handed over late either.
    EXPECT_FALSE(Received::waitFor(3, milliseconds(300)));
    EXPECT_NE(err.find("delivered again after a reconnect: acknowledged, not handed over again"), std::string::npos)
        << err;
}

}  // namespace
}  // namespace vppcmd_test
