// Stand-in for the gateway's MQTT interface library: one broker session on libmosquitto.
#include "mqttif.h"
#include "mqttif_config.h"
#include "mqttif_probe.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

namespace {

using mqttif::Config;

// How long destroy lets unacknowledged messages and the DISCONNECT packet go out.
constexpr auto DESTROY_FLUSH_TIMEOUT = std::chrono::milliseconds(1000);
// Step of the loops that wait for the library.
constexpr int LOOP_STEP_MS = 20;
// QoS of the online and offline messages.
constexpr int AVAILABILITY_QOS = 1;
// Messages kept while no receive function is registered.
constexpr std::size_t MAX_PENDING_MESSAGES = 1000;

void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One line on stderr per event, written by one call so that lines of different threads do not mix.
void report(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "mqttif: %s\n", line);
}

int fail(const char* why) {
    report("%s", why);
    return -1;
}

// The library's own text for `rc`; a failed system call is described by errno instead.
std::string errorText(int rc) {
    if (rc == MOSQ_ERR_ERRNO) {
        return std::strerror(errno);
    }
    return mosquitto_strerror(rc);
}

// Every function handed to libmosquitto runs its body through this: an exception must not
// unwind into C, so it is logged and whatever the callback was handling is dropped.
template <typename Body>
void guarded(const char* callback, Body&& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        report("%s: %s; its event is dropped", callback, e.what());
    } catch (...) {
        report("%s: unknown exception; its event is dropped", callback);
    }
}

// TLS writes to a connection the broker has closed raise SIGPIPE, which would end the process;
// a program that chose its own SIGPIPE handling keeps it.
void ignoreBrokenPipes() {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        std::signal(SIGPIPE, SIG_IGN);
    }
}

void initLibraryOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        ignoreBrokenPipes();
        mosquitto_lib_init();
    });
}

using Clock = std::chrono::steady_clock;

// Where Debian keeps the system's CA certificates, hashed for OpenSSL.
constexpr const char* SYSTEM_CA_FOLDER = "/etc/ssl/certs";
// Longest wait of the network thread while it connects.
constexpr int CONNECT_WAIT_MS = 1000;
// An idle connection's wait lasts the keep-alive plus this: the library sends its ping once a
// whole keep-alive (counted in whole seconds) has passed since the last packet, so the thread
// wakes once for the ping and once for its answer, as libmosquitto's own loop does.
constexpr auto KEEPALIVE_MARGIN = std::chrono::seconds(1);
// How often setup looks whether the application is asked to stop.
constexpr int STOP_CHECK_MS = 100;
// Packets read or written per wake-up of the network thread.
constexpr int PACKETS_PER_WAKE = 64;
// A failure that repeats unchanged is written at most once in this time.
constexpr auto REPEAT_REPORT_INTERVAL = std::chrono::minutes(1);
// What is kept of the messages handed over, to recognise one the broker delivers again.
constexpr std::size_t REDELIVERY_RECORD_SIZE = 4096;
constexpr auto REDELIVERY_RECORD_AGE = std::chrono::hours(1);

bool persistentSession(const Config& config) { return config.sessionExpiry > 0; }

// TLS, credentials and socket options of every client; the version is chosen per connect.
int configureClient(mosquitto* client, const Config& config) {
    // Only the thread that serves the socket writes to it: a publish from another thread is
    // queued, and that thread is woken for it.
    int rc = mosquitto_threaded_set(client, true);
    // Without it a result that follows a PUBACK waits for the broker's delayed ACK.
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS && !config.username.empty()) {
        rc = mosquitto_username_pw_set(client, config.username.c_str(),
                                       config.password.empty() ? nullptr : config.password.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && mqttif::usesTls(config.brokerUri)) {
        const char* caFile = config.caFile.empty() ? nullptr : config.caFile.c_str();
        const char* certFile = config.certFile.empty() ? nullptr : config.certFile.c_str();
        if (caFile == nullptr) {
            // The option alone turns TLS on with the system's CAs; mosquitto_tls_set refuses to
            // run without a CA file or folder, so it is called only for a client certificate.
            rc = mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        }
        if (rc == MOSQ_ERR_SUCCESS && (caFile != nullptr || certFile != nullptr)) {
            rc = mosquitto_tls_set(client, caFile, caFile == nullptr ? SYSTEM_CA_FOLDER : nullptr, certFile,
                                   config.keyFile.empty() ? nullptr : config.keyFile.c_str(), nullptr);
        }
    }
    return rc;
}

mosquitto_property* sessionExpiryProperty(std::uint32_t seconds) {
    mosquitto_property* properties = nullptr;
    mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, seconds);
    return properties;
}

// Chooses the MQTT version of the next connect and the CONNECT properties that go with it.
// libmosquitto has no asynchronous connect that takes properties; mosquitto_connect_bind_v5
// stores them for every later connect before it looks at the address, so a call without an
// address stores them (or clears them, for 3.1.1) and connects nowhere.
int selectProtocol(mosquitto* client, bool v311, std::uint32_t sessionExpiry, int keepalive) {
    int rc = mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, v311 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5);
    if (rc != MOSQ_ERR_SUCCESS) {
        return rc;
    }
    mosquitto_property* properties = !v311 && sessionExpiry > 0 ? sessionExpiryProperty(sessionExpiry) : nullptr;
    rc = mosquitto_connect_bind_v5(client, nullptr, 0, keepalive, nullptr, properties);
    mosquitto_property_free_all(&properties);
    return rc == MOSQ_ERR_INVAL ? MOSQ_ERR_SUCCESS : rc;
}

const char* versionName(bool v311) { return v311 ? "MQTT 3.1.1" : "MQTT 5"; }

std::string clockTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

std::uint64_t digestOf(const std::string& topic, const char* payload, std::size_t size) {
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    const auto mix = [&hash](unsigned char c) { hash = (hash ^ c) * 1099511628211ULL; };
    for (char c : topic) {
        mix(static_cast<unsigned char>(c));
    }
    mix(0);
    for (std::size_t i = 0; i < size; ++i) {
        mix(static_cast<unsigned char>(payload[i]));
    }
    return hash;
}

// ---------------------------------------------------------------------------------------------
// One connection attempt's view of a client

// What the callbacks saw during one connection; reset at each attempt.
struct Events {
    int connack = -1;  // CONNACK reason code, -1 before it came
    bool sessionPresent = false;
    bool subscribed = false;
    std::string subscribeError;  // set when the SUBSCRIBE could not be sent or was refused
    bool disconnected = false;
    int disconnectRc = MOSQ_ERR_SUCCESS;
    int disconnectErrno = 0;
};

// A client and what its current connection has shown. Used by one thread only.
struct Link {
    mosquitto* client = nullptr;
    bool tls = false;
    bool v311 = false;
    Events ev;
    bool sawWantWrite = false;
    bool connectWritten = false;  // the CONNECT left for the broker

    void reset(bool useV311) {
        v311 = useV311;
        ev = Events{};
        sawWantWrite = false;
        connectWritten = false;
    }
    bool awaitingConnack() const { return ev.connack < 0 && !ev.disconnected; }
};

// A failed TLS handshake closes the socket and returns its error without the disconnect
// callback; such an ending is recorded here as if the callback had come.
void noteEnding(Link& link, int rc) {
    if (rc != MOSQ_ERR_SUCCESS && !link.ev.disconnected && mosquitto_socket(link.client) < 0) {
        link.ev.disconnected = true;
        link.ev.disconnectRc = rc;
        link.ev.disconnectErrno = errno;
    }
}

void writeIfWanted(Link& link) {
    if (mosquitto_socket(link.client) < 0 || !mosquitto_want_write(link.client)) {
        return;
    }
    link.sawWantWrite = true;
    noteEnding(link, mosquitto_loop_write(link.client, PACKETS_PER_WAKE));
    if (link.ev.connack < 0 && mosquitto_socket(link.client) >= 0 && !mosquitto_want_write(link.client)) {
        link.connectWritten = true;
    }
}

// Lets the library read and write what poll found the socket ready for.
void serviceSocket(Link& link, short revents) {
    // During a TLS handshake a writable socket may be what the handshake waits for, and the
    // library moves the handshake on only in its read step.
    const bool handshake = link.tls && link.ev.connack < 0 && (revents & POLLOUT) != 0;
    if ((revents & (POLLIN | POLLERR | POLLHUP)) != 0 || handshake) {
        noteEnding(link, mosquitto_loop_read(link.client, PACKETS_PER_WAKE));
    }
    writeIfWanted(link);
}

// Ends the connection at once, whatever stage it is in; the library notices in its next read.
// A socket it keeps open (a TLS handshake) is closed by the next connect or by destroy.
void dropSocket(Link& link) {
    const int fd = mosquitto_socket(link.client);
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        mosquitto_loop_read(link.client, 1);
    }
}

std::string disconnectText(const Events& ev) {
    if (ev.disconnectRc == MOSQ_ERR_ERRNO) {
        return std::strerror(ev.disconnectErrno);
    }
    return ev.disconnectRc == MOSQ_ERR_SUCCESS ? "closed" : mosquitto_strerror(ev.disconnectRc);
}

// True when a broker showed that it takes only MQTT 3.1.1: it refused the version (a 3.1.1
// CONNACK with code 1 reaches us as reason 0x84), or it closed the connection after our CONNECT
// without a CONNACK.
bool refusesV5(const Link& link) {
    const Events& ev = link.ev;
    if (link.v311) {
        return false;
    }
    if (ev.connack == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || ev.connack == CONNACK_REFUSED_PROTOCOL_VERSION) {
        return true;
    }
    const bool closedByPeer = ev.disconnectRc == MOSQ_ERR_CONN_LOST || ev.disconnectRc == MOSQ_ERR_PROTOCOL ||
                              ev.disconnectRc == MOSQ_ERR_MALFORMED_PACKET ||
                              (ev.disconnectRc == MOSQ_ERR_ERRNO &&
                               (ev.disconnectErrno == ECONNRESET || ev.disconnectErrno == EPIPE));
    return ev.connack < 0 && ev.disconnected && link.connectWritten && closedByPeer;
}

// Why an attempt failed: the stderr line and the short reason for the status.
struct Failure {
    std::string line;
    std::string reason;
};

Failure judgeFailure(const Link& link, const std::string& uri, const Config& config) {
    const Events& ev = link.ev;
    if (ev.connack > 0) {
        const std::string reason =
            link.v311 ? mosquitto_connack_string(ev.connack) : mosquitto_reason_string(ev.connack);
        return {"connection to " + uri + " refused (" + reason + ")", reason};
    }
    if (!ev.subscribeError.empty()) {
        return {"subscription to " + config.topicSub + " refused by " + uri + " (" + ev.subscribeError + ")",
                "subscription refused"};
    }
    if (ev.disconnected) {
        const std::string reason = disconnectText(ev);
        return {"cannot connect to " + uri + ": " + reason, reason};
    }
    const std::string reason = "no answer within " + std::to_string(config.connectTimeout) + " s";
    return {"cannot connect to " + uri + ": " + reason, reason};
}

// Keeps a failure that repeats unchanged to one line a minute, with its count. Each text is
// followed on its own, so brokers of a list that fail in turn do not defeat it.
class FailureLog {
public:
    // Writes `line` unless the same line was written less than a minute ago; true when written.
    bool write(const std::string& line, Clock::time_point now) {
        auto it = _lines.find(line);
        if (it != _lines.end() && now - it->second.at < REPEAT_REPORT_INTERVAL) {
            ++it->second.held;
            return false;
        }
        if (it != _lines.end() && it->second.held > 0) {
            report("%s (%u more times since the last such line)", line.c_str(), it->second.held);
        } else {
            report("%s", line.c_str());
        }
        if (_lines.size() >= MAX_FOLLOWED_LINES) {
            _lines.clear();
        }
        _lines[line] = Entry{now, 0};
        return true;
    }

private:
    static constexpr std::size_t MAX_FOLLOWED_LINES = 64;
    struct Entry {
        Clock::time_point at;
        unsigned held;
    };
    std::unordered_map<std::string, Entry> _lines;
};

// The DUP flag of an incoming PUBLISH. libmosquitto reads it but its API does not show it. Its
// 2.0 series hands the message to the callback from inside the record it parsed it into, where
// the flag is the bool just before the message, after an enum: 4 bytes before it once aligned.
// Read there only for that series and only as a value a bool can hold; otherwise unknown.
enum class DupFlag { unknown, clear, set };

DupFlag dupFlagOf(const mosquitto_message* message) {
    static const bool knownLayout = [] {
        int major = 0;
        int minor = 0;
        int revision = 0;
        mosquitto_lib_version(&major, &minor, &revision);
        return major == 2 && minor == 0;
    }();
    if (!knownLayout) {
        return DupFlag::unknown;
    }
    unsigned char flag = 0xff;
    std::memcpy(&flag, reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(message) - 4), 1);
    return flag == 1 ? DupFlag::set : flag == 0 ? DupFlag::clear : DupFlag::unknown;
}

// The QoS 1 and 2 messages handed over lately, by packet id. A broker that resumes a session
// delivers again what it has no acknowledgement for, with the same packet id and the DUP flag;
// a message with the flag and the packet id, topic and payload of one handed over on an
// earlier connection of the same session is such a delivery. Where the flag cannot be read,
// the match alone decides.
class RedeliveryRecord {
public:
    bool isRedelivery(int mid, std::uint64_t digest, unsigned connection, Clock::time_point now) {
        trim(now);
        const auto it = _byMid.find(mid);
        return it != _byMid.end() && it->second.digest == digest && it->second.connection != connection;
    }
    void add(int mid, std::uint64_t digest, unsigned connection, Clock::time_point now) {
        _byMid[mid] = Entry{digest, connection, now};
        _order.emplace_back(mid, now);
        trim(now);
    }
    void clear() {
        _byMid.clear();
        _order.clear();
    }

private:
    struct Entry {
        std::uint64_t digest;
        unsigned connection;
        Clock::time_point at;
    };
    void trim(Clock::time_point now) {
        while (!_order.empty() &&
               (_order.size() > REDELIVERY_RECORD_SIZE || now - _order.front().second > REDELIVERY_RECORD_AGE)) {
            const auto it = _byMid.find(_order.front().first);
            if (it != _byMid.end() && it->second.at == _order.front().second) {
                _byMid.erase(it);
            }
            _order.pop_front();
        }
    }
    std::unordered_map<int, Entry> _byMid;
    std::deque<std::pair<int, Clock::time_point>> _order;
};

// ---------------------------------------------------------------------------------------------
// Session: one libmosquitto client from setup to destroy, served by the layer's network thread

// Every callback of `link.client` runs on the network thread, inside a library call that thread
// makes. A Session outlives that thread: closeSession joins it before it deletes the Session.
struct Session {
    explicit Session(const Config& c)
        : config(c),
          useV311(c.brokers.size(), c.protocolVersion == mqttif::ProtocolVersion::v311),
          backoff(c.reconnectMax),
          random(std::random_device{}()) {}

    const Config config;
    int wakeFd = -1;  // eventfd that ends the network thread's wait; set before the thread starts
    std::thread network;
    std::atomic<bool> stopping{false};  // set by closeSession: the network thread ends

    enum class SetupState { waiting, subscribed, failed };
    std::mutex setupMutex;  // guards setupState
    std::condition_variable setupChanged;
    SetupState setupState = SetupState::waiting;

    // Publishing. A message goes to the library only while `connected`; before that it waits in
    // `queue`, so that the queue drains in order ahead of any later message.
    std::mutex sendMutex;           // guards everything down to `dropped`
    bool connected = false;         // CONNACK and SUBACK seen, connection not lost since
    int subscribeMid = 0;           // message id of the SUBSCRIBE of the current connection
    std::deque<std::string> queue;  // accepted while disconnected, oldest first
    std::size_t dropped = 0;        // oldest queued messages dropped since the last report

    // Messages handed to the library and not yet acknowledged (QoS 0: not yet written).
    std::atomic<int> outstanding{0};

    // The network thread's own state; `link.client` is set before the thread starts.
    enum class Phase { connecting, serving, pausing, idle };
    Link link;
    Phase phase = Phase::idle;
    Clock::time_point deadline;  // end of the attempt (connecting) or of the pause (pausing)
    std::size_t current = 0;     // broker tried or in use
    std::size_t failedInRound = 0;
    bool setupRound = true;      // until setup has its answer
    std::vector<bool> useV311;   // per broker
    std::vector<bool> purged;    // per broker: the old session is gone (setup round only)
    bool everServed = false;
    std::size_t servedBroker = 0;
    std::string downSince;       // local time of the first failure since the link last served
    bool lossWritten = true;     // the last "lost" line was written, not held back as a repeat
    unsigned connection = 0;     // number of the current accepted connection
    Clock::time_point lastWake;  // when the thread last woke and ran the keep-alive check
    RedeliveryRecord seen;
    mqttif::ReconnectBackoff backoff;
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
    Config config;               // guarded by apiMutex
    Session* session = nullptr;  // guarded by apiMutex; owned

    // 1 while connected and subscribed; written by the network thread and destroy.
    std::atomic<int> ready{0};
    // mqttif::setStopDescriptor's descriptor, or -1.
    std::atomic<int> stopFd{-1};

    // The link's state in one line (mqttif::statusText); written by the network thread. Apart
    // from apiMutex, so that asking for it never waits for a publish.
    std::mutex statusMutex;
    std::string status;  // guarded by statusMutex

    // The receive function is called with deliveryMutex held, so destroy can wait for a call
    // in progress. It must therefore not call back into this library.
    std::mutex deliveryMutex;
    mqttif_receive_fn receiver = nullptr;                     // guarded by deliveryMutex
    std::deque<std::pair<std::string, std::string>> pending;  // guarded by deliveryMutex
};

// Never destroyed: the network thread may outlive static destruction in a program that exits
// without calling destroy.
Library& lib() {
    static Library* library = new Library();
    return *library;
}

// A message that arrives before a receive function is registered (the daemon registers it only
// after setup and the topic calls) is kept and handed over by setReceive.
void deliver(const std::string& topic, const std::string& payload) {
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.deliveryMutex);
    if (l.receiver != nullptr) {
        l.receiver(topic.c_str(), payload.c_str());
    } else if (l.pending.size() < MAX_PENDING_MESSAGES) {
        l.pending.emplace_back(topic, payload);
    } else {
        report("no receive function registered and %zu messages waiting: message on %s dropped",
               l.pending.size(), topic.c_str());
    }
}

void setStatus(const std::string& text) {
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.statusMutex);
    l.status = text;
}

// Ends setup's wait with `state`.
void finishSetup(Session& s, Session::SetupState state) {
    std::lock_guard<std::mutex> lock(s.setupMutex);
    s.setupState = state;
    s.setupChanged.notify_all();
}

// Ends the network thread's current or next wait.
void wakeNetwork(Session& s) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(s.wakeFd, &one, sizeof one);
}

// Hands one message to the library; call with sendMutex held so messages keep their order.
int publishNow(Session& s, const std::string& topic, const std::string& payload, int qos, bool retain) {
    if (payload.size() > static_cast<std::size_t>(INT_MAX)) {
        return MOSQ_ERR_PAYLOAD_SIZE;
    }
    s.outstanding.fetch_add(1);
    const int rc = mosquitto_publish(s.link.client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        s.outstanding.fetch_sub(1);
    }
    return rc;
}

// Keeps `message` for the next connection; a full queue gives up its oldest message.
void enqueue(Session& s, std::string message) {
    if (s.queue.size() >= static_cast<std::size_t>(s.config.maxQueued)) {
        s.queue.pop_front();
        ++s.dropped;
    }
    s.queue.push_back(std::move(message));
}

void reportDropped(Session& s) {
    if (s.dropped > 0) {
        report("send queue full (max_queued %d): dropped the %zu oldest messages", s.config.maxQueued, s.dropped);
        s.dropped = 0;
    }
}

// Publishes the online or offline payload when availability is configured. Call with sendMutex
// held.
void publishAvailability(Session& s, const std::string& payload) {
    if (s.config.availabilityTopic.empty()) {
        return;
    }
    const int rc = publishNow(s, s.config.availabilityTopic, payload, AVAILABILITY_QOS, s.config.availabilityRetain);
    if (rc != MOSQ_ERR_SUCCESS) {
        report("publish of \"%s\" on %s failed: %s", payload.c_str(), s.config.availabilityTopic.c_str(),
               errorText(rc).c_str());
    }
}

// Publishes what waited for the connection, in order. Call with sendMutex held.
void drainQueue(Session& s) {
    reportDropped(s);
    while (!s.queue.empty()) {
        const int rc = publishNow(s, s.config.topicPub, s.queue.front(), s.config.qos, false);
        if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_NOMEM) {
            return;  // lost again: the rest waits for the next connection
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            report("queued message dropped: %s", errorText(rc).c_str());
        }
        s.queue.pop_front();
    }
}

void onMessage(mosquitto*, void* context, const mosquitto_message* message) {
    guarded("message callback", [context, message] {
        auto* s = static_cast<Session*>(context);
        // A payload with a NUL byte reaches the receive function cut at that byte.
        const std::string topic = message->topic != nullptr ? message->topic : "";
        const char* data = static_cast<const char*>(message->payload);
        const std::size_t size =
            data != nullptr && message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0;
        if (message->qos > 0) {
            const auto now = Clock::now();
            const std::uint64_t digest = digestOf(topic, data, size);
            if (dupFlagOf(message) != DupFlag::clear &&
                s->seen.isRedelivery(message->mid, digest, s->connection, now)) {
                report("message %d on %s delivered again after a reconnect: acknowledged, not handed over again",
                       message->mid, topic.c_str());
                return;
            }
            s->seen.add(message->mid, digest, s->connection, now);
        }
        deliver(topic, size > 0 ? std::string(data, size) : std::string());
    });
}

void onPublish(mosquitto*, void* context, int) {
    static_cast<Session*>(context)->outstanding.fetch_sub(1);
}

// The subscription is made anew at each connect, as a broker that lost the session (restarted
// without persistence) no longer has it.
void onConnect(mosquitto*, void* context, int reason, int flags, const mosquitto_property*) {
    guarded("connect callback", [context, reason, flags] {
        auto* s = static_cast<Session*>(context);
        s->link.ev.connack = reason;
        if (reason != 0) {
            return;
        }
        s->link.ev.sessionPresent = (flags & 1) != 0;
        ++s->connection;
        if (!s->link.ev.sessionPresent) {
            s->seen.clear();  // a new session delivers nothing again
        }
        std::lock_guard<std::mutex> lock(s->sendMutex);
        const int rc = mosquitto_subscribe(s->link.client, &s->subscribeMid, s->config.topicSub.c_str(), s->config.qos);
        if (rc != MOSQ_ERR_SUCCESS) {
            s->link.ev.subscribeError = errorText(rc);
        }
    });
}

void onSubscribe(mosquitto*, void* context, int mid, int count, const int* granted) {
    guarded("subscribe callback", [context, mid, count, granted] {
        auto* s = static_cast<Session*>(context);
        std::lock_guard<std::mutex> lock(s->sendMutex);
        if (mid != s->subscribeMid) {
            return;
        }
        if (count < 1 || granted[0] > 2) {
            s->link.ev.subscribeError = count < 1 ? std::string("no result")
                                                  : std::string(mosquitto_reason_string(granted[0]));
            return;
        }
        s->link.ev.subscribed = true;
        s->connected = true;
        publishAvailability(*s, s->config.payloadOnline);
        drainQueue(*s);
        lib().ready.store(1);
    });
}

void markDisconnected(Session& s) {
    lib().ready.store(0);
    std::lock_guard<std::mutex> lock(s.sendMutex);
    s.connected = false;
}

void onDisconnect(mosquitto*, void* context, int rc, const mosquitto_property*) {
    const int error = errno;
    guarded("disconnect callback", [context, rc, error] {
        auto* s = static_cast<Session*>(context);
        s->link.ev.disconnected = true;
        s->link.ev.disconnectRc = rc;
        s->link.ev.disconnectErrno = error;
        markDisconnected(*s);
    });
}

// ---------------------------------------------------------------------------------------------
// The network thread

// Serves `link` on the calling thread until `done()`, the deadline, a closed socket or a stop;
// false on a stop.
template <typename Done>
bool serveUntil(Session& s, Link& link, Clock::time_point deadline, Done done) {
    while (!done()) {
        const auto now = Clock::now();
        const int fd = mosquitto_socket(link.client);
        if (s.stopping.load() || now >= deadline || fd < 0) {
            return !s.stopping.load();
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        pollfd fds[2] = {{s.wakeFd, POLLIN, 0},
                         {fd, static_cast<short>(POLLIN | (mosquitto_want_write(link.client) ? POLLOUT : 0)), 0}};
        if (poll(fds, 2, static_cast<int>(std::min<long long>(left, CONNECT_WAIT_MS))) > 0 && fds[1].revents != 0) {
            serviceSocket(link, fds[1].revents);
        }
        mosquitto_loop_misc(link.client);
        writeIfWanted(link);
    }
    return !s.stopping.load();
}

enum class PurgeResult { done, failed, stopped };

// Connects once with a clean start and disconnects, so that commands the broker kept for this
// client id while the daemon was stopped are discarded instead of executed hours late.
PurgeResult discardOldSession(Session& s, const mqttif::BrokerAddress& broker, bool v311, Failure& failure,
                              bool& v5Refused) {
    Link purge;
    purge.tls = mqttif::usesTls(broker.uri);
    purge.reset(v311);
    purge.client = mosquitto_new(s.config.clientId.c_str(), true, &purge);
    if (purge.client == nullptr) {
        failure = {"cannot create an MQTT client", "out of memory"};
        return PurgeResult::failed;
    }
    mosquitto_connect_v5_callback_set(purge.client,
                                      [](mosquitto*, void* context, int reason, int, const mosquitto_property*) {
                                          static_cast<Link*>(context)->ev.connack = reason;
                                      });
    mosquitto_disconnect_v5_callback_set(purge.client,
                                         [](mosquitto*, void* context, int rc, const mosquitto_property*) {
                                             const int error = errno;
                                             auto* link = static_cast<Link*>(context);
                                             link->ev.disconnected = true;
                                             link->ev.disconnectRc = rc;
                                             link->ev.disconnectErrno = error;
                                         });
    int rc = configureClient(purge.client, s.config);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = selectProtocol(purge.client, v311, 0, s.config.keepalive);
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_connect_bind_async(purge.client, broker.host.c_str(), broker.port, s.config.keepalive, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            purge.ev.disconnected = true;
            purge.ev.disconnectRc = rc;
            purge.ev.disconnectErrno = errno;
        }
    }
    PurgeResult result = PurgeResult::failed;
    if (!serveUntil(s, purge, s.deadline, [&purge] { return !purge.awaitingConnack(); })) {
        result = PurgeResult::stopped;
    } else if (purge.ev.connack == 0) {
        result = PurgeResult::done;
        purge.ev.disconnected = false;
        if (mosquitto_disconnect(purge.client) == MOSQ_ERR_SUCCESS) {
            serveUntil(s, purge, Clock::now() + DESTROY_FLUSH_TIMEOUT, [&purge] { return purge.ev.disconnected; });
        }
    } else {
        v5Refused = refusesV5(purge);
        failure = judgeFailure(purge, broker.uri, s.config);
    }
    mosquitto_destroy(purge.client);
    return s.stopping.load() ? PurgeResult::stopped : result;
}

void beginAttempt(Session& s);

// After any failure: the next broker at once, or, when the whole list failed in a row, a pause.
void afterFailure(Session& s, const Failure& failure, bool written) {
    markDisconnected(s);
    dropSocket(s.link);
    if (s.downSince.empty()) {
        s.downSince = clockTime();
    }
    const std::size_t count = s.config.brokers.size();
    ++s.failedInRound;
    s.current = (s.current + 1) % count;
    if (s.setupRound && s.failedInRound >= count) {
        s.phase = Session::Phase::idle;  // setup fails; destroy ends the thread
        finishSetup(s, Session::SetupState::failed);
        return;
    }
    if (s.failedInRound < count) {
        beginAttempt(s);
        return;
    }
    s.failedInRound = 0;
    const auto pause = s.backoff.next(std::uniform_real_distribution<double>(0.0, 1.0)(s.random));
    s.phase = Session::Phase::pausing;
    s.deadline = Clock::now() + pause;
    const long seconds = std::max(1L, std::lround(static_cast<double>(pause.count()) / 1000.0));
    if (written) {
        report("next attempt in %ld s", seconds);
    }
    setStatus("broker unreachable since " + s.downSince + " (" + failure.reason + "), next attempt in " +
              std::to_string(seconds) + " s");
}

void attemptFailed(Session& s, const Failure& failure) {
    afterFailure(s, failure, s.failures.write(failure.line, Clock::now()));
}

void connectionReady(Session& s) {
    const auto& broker = s.config.brokers[s.current];
    const char* version = versionName(s.link.v311);
    if (!s.everServed) {
        report("connected to %s (%s)", broker.uri.c_str(), version);
    } else if (s.servedBroker == s.current) {
        // After a loss that was held back as a repeat, so is its end.
        if (s.lossWritten) {
            report("connection to %s restored (%s)", broker.uri.c_str(), version);
        }
    } else {
        report("moved to %s (%s)", broker.uri.c_str(), version);
    }
    s.phase = Session::Phase::serving;
    s.everServed = true;
    s.servedBroker = s.current;
    s.failedInRound = 0;
    s.backoff.reset();
    s.downSince.clear();
    setStatus("serving, connected to " + broker.uri);
    if (s.setupRound) {
        s.setupRound = false;
        finishSetup(s, Session::SetupState::subscribed);
    }
}

void connectionLost(Session& s) {
    const Failure failure{
        "connection to " + s.config.brokers[s.current].uri + " lost (" + disconnectText(s.link.ev) + ")",
        disconnectText(s.link.ev)};
    s.lossWritten = s.failures.write(failure.line, Clock::now());
    afterFailure(s, failure, s.lossWritten);
}

// A broker that showed it takes only 3.1.1 gets 3.1.1 from now on, tried at once.
void fallBackTo311(Session& s) {
    s.useV311[s.current] = true;
    report("%s does not take MQTT 5; using MQTT 3.1.1 with it from now on", s.config.brokers[s.current].uri.c_str());
    dropSocket(s.link);
    beginAttempt(s);
}

// In the setup round, with a kept session: first empties what the broker kept for this client.
// False when the attempt is over (failed, moved on or stopped).
bool purgeFirst(Session& s) {
    const auto& broker = s.config.brokers[s.current];
    for (;;) {
        Failure failure;
        bool v5Refused = false;
        const bool v311 = s.useV311[s.current];
        switch (discardOldSession(s, broker, v311, failure, v5Refused)) {
        case PurgeResult::done:
            s.purged[s.current] = true;
            return true;
        case PurgeResult::stopped:
            return false;
        case PurgeResult::failed:
            break;
        }
        if (v5Refused && s.config.protocolVersion == mqttif::ProtocolVersion::automatic) {
            s.useV311[s.current] = true;
            report("%s does not take MQTT 5; using MQTT 3.1.1 with it from now on", broker.uri.c_str());
            s.deadline = Clock::now() + std::chrono::seconds(s.config.connectTimeout);
            continue;
        }
        attemptFailed(s, failure);
        return false;
    }
}

void beginAttempt(Session& s) {
    const auto& broker = s.config.brokers[s.current];
    s.phase = Session::Phase::connecting;
    s.deadline = Clock::now() + std::chrono::seconds(s.config.connectTimeout);
    if (s.setupRound) {
        setStatus("connecting to " + broker.uri);
        if (persistentSession(s.config) && !s.purged[s.current] && !purgeFirst(s)) {
            return;
        }
    }
    s.link.reset(s.useV311[s.current]);
    // A kept session is resumed at every connect: the first one comes after discardOldSession.
    int rc = selectProtocol(s.link.client, s.link.v311, static_cast<std::uint32_t>(s.config.sessionExpiry),
                            s.config.keepalive);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_connect_bind_async(s.link.client, broker.host.c_str(), broker.port, s.config.keepalive, nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        s.link.ev.disconnected = true;
        s.link.ev.disconnectRc = rc;
        s.link.ev.disconnectErrno = errno;
        attemptFailed(s, judgeFailure(s.link, broker.uri, s.config));
    }
}

// Looks at what the last library calls brought and moves the link on.
void advance(Session& s, Clock::time_point now) {
    if (s.phase == Session::Phase::connecting || s.phase == Session::Phase::serving) {
        noteEnding(s.link, MOSQ_ERR_CONN_LOST);  // a socket the library closed without telling
    }
    const Events& ev = s.link.ev;
    switch (s.phase) {
    case Session::Phase::connecting:
        if (ev.subscribed && !ev.disconnected) {
            connectionReady(s);
        } else if (s.config.protocolVersion == mqttif::ProtocolVersion::automatic && refusesV5(s.link)) {
            fallBackTo311(s);
        } else if (ev.connack > 0 || !ev.subscribeError.empty() || ev.disconnected || now >= s.deadline) {
            attemptFailed(s, judgeFailure(s.link, s.config.brokers[s.current].uri, s.config));
        }
        break;
    case Session::Phase::serving:
        if (ev.disconnected) {
            connectionLost(s);
        }
        break;
    case Session::Phase::pausing:
        if (now >= s.deadline) {
            beginAttempt(s);
        }
        break;
    case Session::Phase::idle:
        break;
    }
}

int waitMilliseconds(const Session& s, Clock::time_point now) {
    const auto until = [now](Clock::time_point t) {
        return static_cast<int>(std::clamp<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1, 0, INT_MAX));
    };
    switch (s.phase) {
    case Session::Phase::connecting:
        return std::min(until(s.deadline), CONNECT_WAIT_MS);
    case Session::Phase::pausing:
        return until(s.deadline);
    case Session::Phase::serving:
        // Every wake-up runs the keep-alive check, so the next one is due a keep-alive later.
        return s.config.keepalive == 0
                   ? -1
                   : until(s.lastWake + std::chrono::seconds(s.config.keepalive) + KEEPALIVE_MARGIN);
    case Session::Phase::idle:
        break;
    }
    return -1;
}

// The layer's network thread: the only one that reads and writes the broker socket. It waits
// on the socket and on wakeFd, and only closeSession ends it.
void serveOnce(Session& s) {
    const int fd = s.phase == Session::Phase::pausing ? -1 : mosquitto_socket(s.link.client);
    pollfd fds[2] = {
        {s.wakeFd, POLLIN, 0},
        {fd, static_cast<short>(POLLIN | (fd >= 0 && mosquitto_want_write(s.link.client) ? POLLOUT : 0)), 0}};
    const int ready = poll(fds, fd >= 0 ? 2 : 1, waitMilliseconds(s, Clock::now()));
    if (s.stopping.load()) {
        return;
    }
    s.lastWake = Clock::now();
    if (ready > 0 && fds[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(s.wakeFd, &count, sizeof count);
    }
    if (fd >= 0) {
        if (ready > 0 && fds[1].revents != 0) {
            serviceSocket(s.link, fds[1].revents);
        }
        mosquitto_loop_misc(s.link.client);
        writeIfWanted(s.link);  // also what a publisher or a callback queued
    }
    advance(s, Clock::now());
}

void networkLoop(Session& s) {
    // Named for top -H and the like; the name is cut to 15 characters.
    pthread_setname_np(pthread_self(), "mqttif network");
    bool started = false;
    while (!s.stopping.load()) {
        try {
            if (!started) {
                started = true;
                beginAttempt(s);
            }
            serveOnce(s);
        } catch (const std::exception& e) {
            // Out of memory, most likely: the thread must not end, so the connection is
            // dropped and tried again after a pause.
            report("network thread: %s; the connection is tried again in 1 s", e.what());
            markDisconnected(s);
            dropSocket(s.link);
            s.phase = Session::Phase::pausing;
            s.deadline = Clock::now() + std::chrono::seconds(1);
        }
    }
}

// Creates the client and starts the network thread, which makes the first attempt. With a
// session expiry the client never asks for a clean start: the setup round discards the old
// session first, and every later reconnect must find it again.
bool startSession(Session& s) {
    s.purged.assign(s.config.brokers.size(), false);
    s.link.tls = mqttif::usesTls(s.config.brokerUri);
    s.link.client = mosquitto_new(s.config.clientId.c_str(), !persistentSession(s.config), &s);
    if (s.link.client == nullptr) {
        return fail("cannot create an MQTT client");
    }
    mosquitto_connect_v5_callback_set(s.link.client, onConnect);
    mosquitto_disconnect_v5_callback_set(s.link.client, onDisconnect);
    mosquitto_subscribe_callback_set(s.link.client, onSubscribe);
    mosquitto_message_callback_set(s.link.client, onMessage);
    mosquitto_publish_callback_set(s.link.client, onPublish);
    int rc = configureClient(s.link.client, s.config);
    if (rc == MOSQ_ERR_SUCCESS && !s.config.availabilityTopic.empty()) {
        // The library sends the will with every connect; the broker publishes it when the
        // connection dies without a DISCONNECT.
        rc = mosquitto_will_set(s.link.client, s.config.availabilityTopic.c_str(),
                                static_cast<int>(s.config.payloadOffline.size()), s.config.payloadOffline.data(),
                                AVAILABILITY_QOS, s.config.availabilityRetain);
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        s.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        rc = s.wakeFd >= 0 ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ERRNO;
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        try {
            s.network = std::thread(networkLoop, std::ref(s));
        } catch (const std::exception&) {
            rc = MOSQ_ERR_NOMEM;
        }
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        report("cannot connect to %s: %s", s.config.brokerUri.c_str(), errorText(rc).c_str());
        return false;
    }
    return true;
}

// The network thread tries each broker once (after a 3.1.1 fall-back, twice) and answers; the
// bound here only guards against a thread that never does.
bool stopRequested() {
    pollfd stop{lib().stopFd.load(), POLLIN, 0};
    return stop.fd >= 0 && poll(&stop, 1, 0) > 0;
}

bool waitForSetup(Session& s) {
    const auto bound = std::chrono::seconds(s.config.connectTimeout) * (3 * s.config.brokers.size()) +
                       std::chrono::seconds(5);
    const auto deadline = Clock::now() + bound;
    std::unique_lock<std::mutex> lock(s.setupMutex);
    bool answered = false;
    // In slices, to look at the application's stop request between them.
    while (!answered && Clock::now() < deadline) {
        answered = s.setupChanged.wait_for(lock, std::chrono::milliseconds(STOP_CHECK_MS),
                                           [&s] { return s.setupState != Session::SetupState::waiting; });
        if (!answered && stopRequested()) {
            report("setup: the application is stopping; no session");
            return false;
        }
    }
    if (!answered) {
        report("no session with %s within %lld s", mqttif::brokerList(s.config).c_str(),
               static_cast<long long>(bound.count()));
        return false;
    }
    return s.setupState == Session::SetupState::subscribed;
}

// Waits (bounded) until the broker has acknowledged what the library holds.
void waitForAcknowledgements(Session& s) {
    const auto deadline = Clock::now() + DESTROY_FLUSH_TIMEOUT;
    while (s.outstanding.load() > 0 && lib().ready.load() == 1 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(LOOP_STEP_MS / 2));
    }
}

void stopNetwork(Session& s) {
    if (s.network.joinable()) {
        s.stopping.store(true);
        wakeNetwork(s);
        s.network.join();
    }
}

// Sends the DISCONNECT, giving it a short while to leave. Called once the network thread has
// ended, so this thread is the only one left that calls the library.
void sayGoodbye(Session& s) {
    if (s.phase != Session::Phase::serving || mosquitto_socket(s.link.client) < 0) {
        return;
    }
    if (persistentSession(s.config) && !s.link.v311) {
        // Ends the session now rather than after session_expiry: nothing is to be kept for a
        // daemon that has stopped.
        mosquitto_property* properties = sessionExpiryProperty(0);
        mosquitto_disconnect_v5(s.link.client, 0, properties);
        mosquitto_property_free_all(&properties);
    } else {
        mosquitto_disconnect(s.link.client);
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(200);
    while (mosquitto_socket(s.link.client) >= 0 && mosquitto_want_write(s.link.client) && Clock::now() < deadline) {
        pollfd out{mosquitto_socket(s.link.client), POLLOUT, 0};
        if (poll(&out, 1, LOOP_STEP_MS) > 0) {
            mosquitto_loop_write(s.link.client, PACKETS_PER_WAKE);
        }
    }
}

// Lets unacknowledged messages and the DISCONNECT go out (bounded), stops the network thread
// and destroys the client. No callback of the session runs after this.
void closeSession(Session* s) {
    if (s->link.client != nullptr) {
        {
            // A clean disconnect suppresses the will, so offline is said explicitly.
            std::lock_guard<std::mutex> lock(s->sendMutex);
            if (s->connected) {
                publishAvailability(*s, s->config.payloadOffline);
            }
        }
        if (s->wakeFd >= 0) {
            wakeNetwork(*s);
        }
        waitForAcknowledgements(*s);
        stopNetwork(*s);
        {
            std::lock_guard<std::mutex> lock(s->sendMutex);
            reportDropped(*s);
            if (!s->queue.empty()) {
                report("destroy: %zu queued messages were never sent", s->queue.size());
            }
        }
        sayGoodbye(*s);
        mosquitto_destroy(s->link.client);
    }
    if (s->wakeFd >= 0) {
        ::close(s->wakeFd);
    }
    delete s;
    lib().ready.store(0);
    std::lock_guard<std::mutex> lock(lib().statusMutex);
    lib().status.clear();
}

int copyTopic(const std::string& topic, const char* key, char* buffer) {
    if (buffer == nullptr) {
        return fail("topic buffer is NULL");
    }
    if (topic.size() + 1 > MQTTIF_TOPIC_BUFFER_SIZE) {
        report("%s \"%s\" does not fit in %d bytes", key, topic.c_str(), MQTTIF_TOPIC_BUFFER_SIZE);
        return -1;
    }
    std::memcpy(buffer, topic.c_str(), topic.size() + 1);
    return 0;
}

std::string configuredPath(const Library& l, bool& explicitPath) {
    return mqttif::configPath(l.configPath, explicitPath);
}

}  // namespace

int mqttif::brokerSocket() {
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.apiMutex);
    return l.session != nullptr ? mosquitto_socket(l.session->link.client) : -1;
}

void mqttif::setStopDescriptor(int fd) { lib().stopFd.store(fd); }

std::string mqttif::statusText() {
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.statusMutex);
    return l.status;
}

std::chrono::milliseconds mqttif::ReconnectBackoff::next(double unitRandom) {
    constexpr double SPREAD = 0.2;
    const double base =
        std::min(std::ldexp(1.0, static_cast<int>(std::min(_step, 30U))), static_cast<double>(_maxSeconds));
    if (base < _maxSeconds) {
        ++_step;
    }
    const double factor = 1.0 - SPREAD + 2.0 * SPREAD * std::clamp(unitRandom, 0.0, 1.0);
    return std::chrono::milliseconds(std::llround(base * factor * 1000.0));
}

extern "C" {

int initialize(void) {
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.apiMutex);
    if (l.stage != Stage::idle) {
        return fail("initialize called again without destroy");
    }
    bool explicitPath = false;
    const std::string path = configuredPath(l, explicitPath);
    Config config;
    std::string error;
    if (!mqttif::loadConfig(path, !explicitPath, config, error)) {
        return fail(error.c_str());
    }
    for (const auto& key : config.ignoredKeys) {
        report("configuration file %s: unknown key \"%s\" ignored", path.c_str(), key.c_str());
    }
    l.config = std::move(config);
    l.stage = Stage::initialized;
    return 0;
}

int setMode(int mode) {
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.apiMutex);
    if (l.stage != Stage::initialized) {
        return fail("setMode called out of order (initialize first, once)");
    }
    if (mode != MODE_MQTT) {
        report("unknown mode %d (only MODE_MQTT = %d)", mode, MODE_MQTT);
        return -1;
    }
    l.stage = Stage::modeSet;
    return 0;
}

int setup(int app) {
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.apiMutex);
    if (l.stage != Stage::modeSet) {
        return fail("setup called out of order (initialize and setMode first, once)");
    }
    if (app != APP_DEZ) {
        report("unknown application %d (only APP_DEZ = %d)", app, APP_DEZ);
        return -1;
    }
    initLibraryOnce();
    Session* session = nullptr;
    try {
        session = new Session(l.config);
    } catch (const std::exception& e) {
        report("setup: %s", e.what());
        return -1;
    }
    if (!startSession(*session) || !waitForSetup(*session)) {
        closeSession(session);
        return -1;
    }
    l.session = session;
    l.stage = Stage::setUp;
    return 0;
}

int getTopicPub(char* buffer) {
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.apiMutex);
    if (l.stage != Stage::setUp) {
        return fail("getTopicPub called before setup");
    }
    return copyTopic(l.config.topicPub, "topic_pub", buffer);
}

int getTopicSub(char* buffer) {
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.apiMutex);
    if (l.stage != Stage::setUp) {
        return fail("getTopicSub called before setup");
    }
    return copyTopic(l.config.topicSub, "topic_sub", buffer);
}

void setReceive(mqttif_receive_fn fn) {
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.deliveryMutex);
    l.receiver = fn;
    while (l.receiver != nullptr && !l.pending.empty()) {
        const auto message = std::move(l.pending.front());
        l.pending.pop_front();
        guarded("receive function", [&l, &message] { l.receiver(message.first.c_str(), message.second.c_str()); });
    }
}

// `kind` and `flags` (1 and 0 from the daemon) select nothing here; `scratch` is not needed
// because the library copies the payload. While disconnected the message is accepted into the
// queue, as a QoS 1 publish is accepted before its PUBACK.
int dataSend(int, int, const char* message, char*) {
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.apiMutex);
    if (l.stage != Stage::setUp || message == nullptr) {
        return -1;
    }
    Session& s = *l.session;
    std::lock_guard<std::mutex> sendLock(s.sendMutex);
    if (s.connected) {
        const int rc = publishNow(s, s.config.topicPub, message, s.config.qos, false);
        if (rc == MOSQ_ERR_SUCCESS) {
            wakeNetwork(s);
            return 0;
        }
        if (rc != MOSQ_ERR_NO_CONN) {
            report("publish on %s failed: %s", s.config.topicPub.c_str(), errorText(rc).c_str());
            return -1;
        }
    }
    if (s.config.maxQueued == 0) {
        return -1;
    }
    enqueue(s, message);
    return 0;
}

int getConnectStatus(void) { return lib().ready.load(); }

void destroy(void) {
    Library& l = lib();
    {
        std::lock_guard<std::mutex> lock(l.apiMutex);
        if (l.session != nullptr) {
            closeSession(l.session);
            l.session = nullptr;
        }
        l.stage = Stage::idle;
    }
    // Waits for a receive call in progress; with the network thread gone no new one can start.
    std::lock_guard<std::mutex> lock(l.deliveryMutex);
    l.receiver = nullptr;
    l.pending.clear();
}

void mqttif_setConfigPath(const char* path) {
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.apiMutex);
    l.configPath = path != nullptr ? path : "";
}

}  // extern "C"

// interim until the layer's own implementation lands
// The link figures as far as the session shows them without counting: one connect once set up,
// a loss while the link is down; no drop count. Publishes only while connected.
extern "C" int mqttif_getStats(mqttif_stats* out) {
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.apiMutex);
    if (out == nullptr || l.stage != Stage::setUp) {
        return -1;
    }
    const bool ready = l.ready.load() != 0;
    *out = mqttif_stats{};
    out->connects = 1;
    out->losses = ready ? 0 : 1;
    const std::string& uri = l.config.brokers.empty() ? std::string() : l.config.brokers.front().uri;
    std::snprintf(out->broker, sizeof out->broker, "%s", uri.c_str());
    return 0;
}

extern "C" int mqttif_publish(const char* topic, const char* payload, int retain) {
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.apiMutex);
    if (topic == nullptr || payload == nullptr || l.stage != Stage::setUp) {
        return -1;
    }
    Session& s = *l.session;
    std::lock_guard<std::mutex> sendLock(s.sendMutex);
    if (!s.connected || publishNow(s, topic, payload, s.config.qos, retain != 0) != MOSQ_ERR_SUCCESS) {
        return -1;
    }
    wakeNetwork(s);
    return 0;
}
