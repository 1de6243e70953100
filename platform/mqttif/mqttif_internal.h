// The MQTT layer's shared state and the functions its files give each other; its tests include it too.
#pragma once

#include "mqttif.h"
#include "mqttif_config.h"
#include "mqttif_done.h"
#include "mqttif_inbox.h"
#include "mqttif_link.h"
#include "mqttif_report.h"
#include "mqttif_status.h"

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mqttif {

using Clock = std::chrono::steady_clock;

// How long destroy lets unacknowledged messages and the DISCONNECT packet go out.
constexpr auto DESTROY_FLUSH_TIMEOUT = std::chrono::milliseconds(1000);
// QoS of the online and offline messages.
constexpr int AVAILABILITY_QOS = 1;
// Longest wait of the network thread while it connects.
constexpr int CONNECT_WAIT_MS = 1000;
// Packets read or written per wake-up of the network thread.
constexpr int PACKETS_PER_WAKE = 64;
// At most one line per this long about results the broker refused.
constexpr auto REFUSAL_REPORT_INTERVAL = std::chrono::seconds(10);
// Messages handed to the library and not yet confirmed (QoS 0: not yet written), at most. The
// library queues without a bound whatever it cannot send, so the rest waits in the outbox, under
// its bounds, whether the link is up or down.
constexpr std::size_t PUBLISH_WINDOW = 20;
// At most one line per this long about messages the outbox's bounds gave up (a flood against a
// stalled broker drops at every offer).
constexpr auto DROP_REPORT_INTERVAL = std::chrono::seconds(10);
// The first drop after a quiet while waits this long, so that a burst is told in one line.
constexpr auto DROP_GATHER = std::chrono::milliseconds(200);
// Where Debian keeps the system's CA certificates, hashed for OpenSSL.
constexpr const char* SYSTEM_CA_FOLDER = "/etc/ssl/certs";

// ---------------------------------------------------------------------------------------------
// Pauses between rounds of connection attempts (mqttif_network.cpp)

// A wide first step after the first failed round, tripling up to a maximum; a pause falls at random
// anywhere within its step below the maximum and within its second half at it, so that a fleet
// that lost its broker at the same moment does not come back in one wave.
class ReconnectBackoff {
public:
    // The first step after a failed round, in seconds, unless the maximum is smaller.
    static constexpr double FIRST_WINDOW_SECONDS = 6.0;
    explicit ReconnectBackoff(int maxSeconds) : _maxSeconds(maxSeconds) {}
    // The next pause; `unitRandom` (from [0, 1]) picks it within the step.
    std::chrono::milliseconds next(double unitRandom);
    // After a connection that was accepted and subscribed: the next step is the first again.
    void reset() { _step = 0; }

private:
    int _maxSeconds;
    unsigned _step = 0;
};

// A message accepted for the broker and not yet handed to the library.
struct OutMessage {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
    std::uint64_t tag = 0;  // for the done function; 0: untracked
    std::size_t bytes() const { return topic.size() + payload.size(); }
};

// ---------------------------------------------------------------------------------------------
// Session: one libmosquitto client from setup to destroy, served by the layer's network thread

// Every callback of `link.client` runs on the network thread, inside a library call that thread
// makes. A Session outlives that thread: closeSession joins it before it deletes the Session.
struct Session {
    explicit Session(const Config& c)
        : config(c),
          topicPub(c.topicPub),
          qos(c.qos),
          maxQueued(static_cast<std::size_t>(c.maxQueued)),
          maxQueuedBytes(static_cast<std::size_t>(c.maxQueuedBytes)),
          useV311(c.brokers.size(), c.protocolVersion == ProtocolVersion::v311),
          v311Unproven(c.brokers.size(), false),
          backoff(c.reconnectMax),
          random(std::random_device{}()) {}

    // Read and changed (by a reload) by the network thread only once it runs; callers use the
    // immutable copies below and the bounds under sendMutex.
    Config config;
    const std::string topicPub;
    const int qos;
    int wakeFd = -1;  // eventfd that ends the network thread's wait; set before the thread starts
    std::thread network;
    std::atomic<bool> stopping{false};  // set by closeSession: the network thread ends

    enum class SetupState { waiting, subscribed, failed };
    std::mutex setupMutex;  // guards setupState
    std::condition_variable setupChanged;
    SetupState setupState = SetupState::waiting;

    // Publishing. Callers put a message on `queue` (the outbox) and wake the network thread,
    // which alone hands messages to the library, in order, while `connected`.
    std::mutex sendMutex;              // guards everything down to `droppedByBytes`
    bool connected = false;            // CONNACK and SUBACK seen, connection not lost since
    std::deque<OutMessage> queue;      // oldest first
    std::size_t queuedBytes = 0;       // sum of bytes() over `queue`
    std::size_t maxQueued;             // bounds of `queue`, beside the window's open places
    std::size_t maxQueuedBytes;
    std::size_t droppedByCount = 0;    // oldest messages given up since the last report
    std::size_t droppedByBytes = 0;
    Clock::time_point droppedReportedAt{};  // when the last such report was written
    Clock::time_point firstDropAt{};        // of the drops not yet reported

    int subscribeMid = 0;  // message id of the SUBSCRIBE of the current connection; network thread
    // The stop's unsubscribe (mqttif_unsubscribe): asked by a caller, sent and answered on the
    // network thread. Shared, so that a caller's wait outlives a destroy.
    struct Unsubscribe {
        std::mutex mutex;
        std::condition_variable changed;
        bool answered = false;  // guarded by mutex: the UNSUBACK came, or the session ended
    };
    std::atomic<bool> unsubscribeAsked{false};
    const std::shared_ptr<Unsubscribe> unsubscribe = std::make_shared<Unsubscribe>();
    int unsubscribeMid = 0;  // of the UNSUBSCRIBE sent on the current connection; network thread
    // Messages handed to the library and not yet acknowledged (QoS 0: not yet written), and
    // their count for closeSession's wait; written by the network thread.
    HandedMessages handed;
    // Refusals by the broker not yet reported, and when the next report may come: one line per
    // REFUSAL_REPORT_INTERVAL, since an ACL refuses every result alike. Network thread.
    // A confirmation opened the window since the network thread last handed messages over: a
    // QoS 0 one comes as it is written, with no reply to wake the thread again. Network thread.
    bool windowOpened = false;
    std::size_t refusalsUnreported = 0;
    Clock::time_point nextRefusalReport{};
    std::atomic<int> outstanding{0};
    std::atomic<bool> closing{false};  // set by closeSession: the offline message is due
    std::atomic<bool> flushed{false};  // set by the network thread: outbox and offline handed over
    std::atomic<int> socketFd{-1};     // the broker socket while serving, for brokerSocket

    // A configuration read by mqttif_reload, for the network thread to apply: with a new
    // connection, or in place when only the pauses and the attempts' bound changed.
    std::mutex reloadMutex;
    std::unique_ptr<Config> pendingConfig;  // guarded by reloadMutex
    bool pendingReconnect = false;          // guarded by reloadMutex
    bool pendingTlsRenewal = false;         // guarded by reloadMutex: a TLS file's content changed
    std::uint64_t pendingTrial = 0;         // guarded by reloadMutex: the reload's number, with a reconnect
    // Network thread: the number of the reload whose new connection is being tried, until its
    // outcome (subscribed, or a whole round of the brokers failed) is told; 0: none.
    std::uint64_t trial = 0;

    // The network thread's own state; `link.client` is set before the thread starts.
    enum class Phase { connecting, serving, pausing, idle };
    Link link;
    Phase phase = Phase::idle;
    Clock::time_point deadline;  // end of the attempt (connecting) or of the pause (pausing)
    std::size_t current = 0;     // broker tried or in use
    std::size_t failedInRound = 0;
    bool setupRound = true;      // until setup has its answer
    std::vector<bool> useV311;   // per broker
    // Per broker: 3.1.1 taken because an MQTT 5 CONNECT was closed unanswered, which a broker
    // going away does as well; a 3.1.1 connect accepted proves it, one not accepted undoes it.
    std::vector<bool> v311Unproven;
    std::vector<bool> purged;    // per broker: the old session is gone (setup round only)
    bool everServed = false;
    std::size_t servedBroker = 0;
    std::string downSince;       // local time of the first failure since the link last served
    bool lossWritten = true;     // the last "lost" line was written, not held back as a repeat
    unsigned connection = 0;     // number of the current accepted connection
    Clock::time_point lastWake;  // when the thread last woke and ran the keep-alive check
    RedeliveryRecord seen;
    DupFlags dupFlags;
    ReconnectBackoff backoff;
    std::mt19937 random;
    FailureLog failures;
};

enum class Stage { idle, initialized, modeSet, setUp };

// The functions of mqttif.h run one at a time under apiMutex. The network thread touches only
// the Session it was given, `ready` and the delivery state.
struct Library {
    std::mutex apiMutex;
    std::string configPath;      // guarded by apiMutex; empty: environment, then default
    Stage stage = Stage::idle;   // guarded by apiMutex
    std::string loadedPath;      // guarded by apiMutex; the file initialize read, for a reload
    bool loadedExplicitly = false;  // guarded by apiMutex
    Config config;               // guarded by apiMutex
    TlsContent tlsContent;       // guarded by apiMutex; the TLS files as the session last took them
    Session* session = nullptr;  // guarded by apiMutex; owned

    // 1 while connected and subscribed; written by the network thread and destroy.
    std::atomic<int> ready{0};
    // setStopDescriptor's descriptor, or -1.
    std::atomic<int> stopFd{-1};

    // The link's state in one line (statusText); written by the network thread. Apart from
    // apiMutex, so that asking for it never waits for a publish.
    std::mutex statusMutex;
    std::string status;  // guarded by statusMutex
    std::string broker;  // guarded by statusMutex; URI in use or last tried
    // The outcome of the new connection that the last reload began (mqttif_reloadLink).
    std::uint64_t trials = 0;           // guarded by apiMutex: reloads that began a connection
    bool lastReloadConnects = false;    // guarded by statusMutex
    std::uint64_t trialAsked = 0;       // guarded by statusMutex
    std::uint64_t trialSettled = 0;     // guarded by statusMutex
    int trialOutcome = 0;               // guarded by statusMutex: 1 subscribed, -1 a round failed
    std::string trialReason;            // guarded by statusMutex

    // Figures since initialize (mqttif_getStats).
    std::atomic<bool> open{false};  // a session is set up
    std::atomic<unsigned long long> connects{0};
    std::atomic<unsigned long long> losses{0};
    std::atomic<unsigned long long> dropped{0};
    std::atomic<unsigned long long> refused{0};

    // The receive function is called with deliveryMutex held, so destroy can wait for a call
    // in progress. It must therefore not call back into this library.
    std::mutex deliveryMutex;
    mqttif_receive_fn receiver = nullptr;                     // guarded by deliveryMutex
    std::deque<std::pair<std::string, std::string>> pending;  // guarded by deliveryMutex
};

// The one Library of the process (mqttif_session.cpp).
Library& lib();

// Session lifecycle and its connection callbacks (mqttif_session.cpp).
void initLibraryOnce();
void setStatus(const std::string& text);
// Records the URI of the broker in use or tried, for mqttif_getStats.
void setBroker(const std::string& uri);
// Ends setup's wait with `state`.
void finishSetup(Session& s, Session::SetupState state);
// Ends the network thread's current or next wait.
void wakeNetwork(Session& s);
void markDisconnected(Session& s);
void onConnect(mosquitto*, void* context, int reason, int flags, const mosquitto_property*);
void onSubscribe(mosquitto*, void* context, int mid, int count, const int* granted);
void onUnsubscribe(mosquitto*, void* context, int mid);
// Network thread, serving: sends the UNSUBSCRIBE a caller asked for, once per connection.
void unsubscribeIfAsked(Session& s);
// Ends a caller's wait for the UNSUBACK.
void answerUnsubscribe(Session& s);
void onDisconnect(mosquitto*, void* context, int rc, const mosquitto_property*);
// Creates the client and starts the network thread, which makes the first attempt.
bool startSession(Session& s);
// Waits for the network thread's answer to setup; true when subscribed.
bool waitForSetup(Session& s);
// Flushes (bounded), stops the network thread, destroys the client and deletes `s`.
void closeSession(Session* s);

// The outbox (mqttif_outbox.cpp).
// Any thread: takes `message` into the outbox and wakes the network thread; false when refused.
bool offer(Session& s, OutMessage message);
// The outbox keeps within its bounds by giving up its oldest messages; while connected, what
// the library's window can still take counts apart. Call with sendMutex held.
void trimOutbox(Session& s);
// Network thread: publishes the online or offline payload when availability is configured.
void publishAvailability(Session& s, const std::string& payload);
// Network thread: hands what waits in the outbox to the library, in order, while connected and
// within PUBLISH_WINDOW; once closeSession asked for it and all is handed over, says offline and
// marks the session flushed.
void drainOutbox(Session& s);
// Any thread, without sendMutex: writes the line for the messages the bounds gave up, at most
// once in DROP_REPORT_INTERVAL unless `now`.
void reportDropped(Session& s, bool now = false);
// Network thread: milliseconds until a held-back drop report is due, or -1 for none.
int dropReportDueMs(Session& s, Clock::time_point now);
// Network thread: QoS 0 messages the library took before a connect are lost (it drops their
// packets there without a callback).
void loseUnwritten(Session& s);
// closeSession, after the network thread: what the library still holds is lost; returns how
// many of them were sent and never confirmed by the broker.
std::size_t loseHandedAtDestroy(Session& s);
void onPublish(mosquitto*, void* context, int mid, int reason, const mosquitto_property*);

// A reload (mqttif_reload.cpp). On the caller's thread, with apiMutex held: reads the file again
// and hands a changed configuration to the network thread. Its result is mqttif_reload's.
int reloadSession(Library& l, const ConfigFile& file, std::string& message);
// One warning for each unknown key, refused value and deprecated key of a configuration read.
void reportConfigNotes(const std::string& path, const Config& config);
// Network thread: applies a configuration handed over by reloadSession, if any, and begins a
// connection attempt with it; true when it did.
bool applyPendingConfig(Session& s);
// Network thread: tells the outcome of the reload's new connection being tried, if any; `served`
// false with the failure's line.
void settleTrial(Session& s, bool served, const std::string& why);

// The purge of an old session (mqttif_purge.cpp), on the network thread.
// In the setup round, with a kept session: first empties what the broker kept for this client.
// False when the attempt is over (failed, moved on or stopped).
bool purgeFirst(Session& s);

// Broker names (mqttif_resolve.cpp). A lookup runs on a thread of its own; the network thread
// waits for it within the attempt's deadline and gives up on it at the stop.
using ResolveFn = void (*)(const std::string& host, std::vector<std::string>& addresses, std::string& error);
// getaddrinfo's numeric addresses of `host`, in its order; `error` when there are none.
void systemResolve(const std::string& host, std::vector<std::string>& addresses, std::string& error);
// Replaces systemResolve for the lookups started from now on (tests); nullptr restores it.
void setResolver(ResolveFn fn);
bool isNumericHost(const std::string& host);
enum class Resolution { resolved, failed, stopped };
Resolution resolveHost(Session& s, const std::string& host, Clock::time_point deadline,
                       std::vector<std::string>& addresses, std::string& error);
// Resolves the broker's name (bounded by s.deadline) and starts an asynchronous connect to the
// first of its addresses that takes one. On failure link.resolveError or the returned code says
// why; with s.stopping set the caller just ends.
int startConnect(Session& s, Link& link, const BrokerAddress& broker);

// The network thread's machine (mqttif_network.cpp).
void beginAttempt(Session& s);
void attemptFailed(Session& s, const Failure& failure);
// The broker in use showed with `refused` that it takes only MQTT 3.1.1: 3.1.1 from now on.
void useV311From(Session& s, const Link& refused);
// After an attempt with `link`: proves or undoes a fall-back to 3.1.1 made on a closed CONNECT.
void weighFallBack(Session& s, const Link& link);
void networkLoop(Session& s);

// ---------------------------------------------------------------------------------------------
// Beyond the C interface: for the application's status line and the tests

// The socket of the current broker connection, or -1 without a session.
int brokerSocket();

}  // namespace mqttif
