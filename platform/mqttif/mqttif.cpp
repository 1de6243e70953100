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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using mqttif::Config;

// Reconnect back-off of the network thread, in seconds: the first delay times the square of the
// attempt's number, at most the maximum.
constexpr unsigned RECONNECT_FIRST_SECONDS = 1;
constexpr unsigned RECONNECT_MAX_SECONDS = 30;
// Longest wait of the network thread between its keep-alive checks.
constexpr int NETWORK_WAIT_MS = 1000;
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

// Protocol, TLS, credentials and socket options shared by both clients a setup creates.
int configureClient(mosquitto* client, const Config& config) {
    int rc = mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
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
        if (caFile == nullptr) {
            rc = mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            rc = mosquitto_tls_set(client, caFile, nullptr, config.certFile.empty() ? nullptr : config.certFile.c_str(),
                                   config.keyFile.empty() ? nullptr : config.keyFile.c_str(), nullptr);
        }
    }
    return rc;
}

// ---------------------------------------------------------------------------------------------
// A fresh session at start

// State of the short clean connection that setup makes first; used on the calling thread only.
struct Purge {
    bool answered = false;
    int reason = -1;  // CONNACK reason code, or -1 while none came
    int lostRc = MOSQ_ERR_SUCCESS;
};

// Connects once with Clean Start and disconnects, so that commands the broker kept for this
// client id while the daemon was stopped are discarded instead of executed hours late.
bool discardOldSession(const Config& config) {
    Purge purge;
    mosquitto* client = mosquitto_new(config.clientId.c_str(), true, &purge);
    if (client == nullptr) {
        return fail("cannot create an MQTT client");
    }
    mosquitto_connect_v5_callback_set(client, [](mosquitto*, void* context, int reason, int, const mosquitto_property*) {
        auto* p = static_cast<Purge*>(context);
        p->answered = true;
        p->reason = reason;
    });
    mosquitto_disconnect_v5_callback_set(client, [](mosquitto*, void* context, int rc, const mosquitto_property*) {
        auto* p = static_cast<Purge*>(context);
        p->answered = true;
        p->lostRc = rc;
    });
    int rc = configureClient(client, config);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_connect_bind_v5(client, config.brokerHost.c_str(), config.brokerPort, config.keepalive,
                                       nullptr, nullptr);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(config.connectTimeout);
    while (rc == MOSQ_ERR_SUCCESS && !purge.answered && std::chrono::steady_clock::now() < deadline) {
        rc = mosquitto_loop(client, LOOP_STEP_MS, 1);
    }
    std::string why;
    if (rc != MOSQ_ERR_SUCCESS || purge.lostRc != MOSQ_ERR_SUCCESS) {
        why = errorText(rc != MOSQ_ERR_SUCCESS ? rc : purge.lostRc);
    } else if (!purge.answered) {
        why = "no answer within " + std::to_string(config.connectTimeout) + " s";
    } else if (purge.reason != 0) {
        why = mosquitto_reason_string(purge.reason);
    }
    if (why.empty()) {
        purge.answered = false;
        if (mosquitto_disconnect(client) == MOSQ_ERR_SUCCESS) {
            const auto closeBy = std::chrono::steady_clock::now() + DESTROY_FLUSH_TIMEOUT;
            while (!purge.answered && std::chrono::steady_clock::now() < closeBy &&
                   mosquitto_loop(client, LOOP_STEP_MS, 1) == MOSQ_ERR_SUCCESS) {
            }
        }
    }
    mosquitto_destroy(client);
    if (!why.empty()) {
        report("cannot connect to %s: %s", config.brokerUri.c_str(), why.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Session: one libmosquitto client from setup to destroy

// Every callback runs on the session's network thread (networkLoop), inside a libmosquitto
// call made under ioMutex. A Session outlives that thread: closeSession joins it before it
// deletes the Session.
//
// The thread is ours rather than the library's threaded loop, which takes every packet that
// another thread hands it through a wake-up of its own thread. Here the thread that publishes
// writes the packet itself, under ioMutex, and the network thread wakes only for what the
// broker sends.
struct Session {
    explicit Session(const Config& c) : config(c) {}

    const Config config;
    mosquitto* client = nullptr;  // set before the network thread starts, immutable afterwards

    // Held around every call into libmosquitto for `client` while the network thread runs,
    // except the reconnect (nothing else calls in while disconnected). Taken before sendMutex.
    std::mutex ioMutex;
    int wakeFd = -1;                   // eventfd that ends the network thread's wait
    std::atomic<bool> stopping{false};  // set by closeSession: the network thread ends
    std::atomic<bool> established{false};  // subscribed since the thread last looked
    std::thread network;
    // Messages read under ioMutex and handed to the receive function after it is released, so
    // that a publish never waits for the receive function. Network thread only.
    std::vector<std::pair<std::string, std::string>> inbox;

    enum class SetupState { waiting, subscribed, failed };
    std::mutex setupMutex;  // guards setupState and setupError
    std::condition_variable setupChanged;
    SetupState setupState = SetupState::waiting;
    std::string setupError;

    // Publishing. A message goes to the library only while `connected`; before that it waits in
    // `queue`, so that the queue drains in order ahead of any later message.
    std::mutex sendMutex;             // guards everything down to `dropped`
    bool connected = false;           // CONNACK and SUBACK seen, connection not lost since
    bool wasConnected = false;        // a loss is reported only after a connection
    int subscribeMid = 0;             // message id of the SUBSCRIBE of the current connection
    std::deque<std::string> queue;    // accepted while disconnected, oldest first
    std::size_t dropped = 0;          // oldest queued messages dropped since the last report

    // Messages handed to the library and not yet acknowledged (QoS 0: not yet written).
    std::atomic<int> outstanding{0};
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

// Ends setup's wait with `state`; false when setup has already ended (a later reconnect).
bool finishSetup(Session& s, Session::SetupState state, const std::string& error) {
    std::lock_guard<std::mutex> lock(s.setupMutex);
    if (s.setupState != Session::SetupState::waiting) {
        return false;
    }
    s.setupState = state;
    s.setupError = error;
    s.setupChanged.notify_all();
    return true;
}

// Hands one message to the library; call with sendMutex held so messages keep their order.
int publishNow(Session& s, const std::string& topic, const std::string& payload, int qos, bool retain) {
    if (payload.size() > static_cast<std::size_t>(INT_MAX)) {
        return MOSQ_ERR_PAYLOAD_SIZE;
    }
    s.outstanding.fetch_add(1);
    const int rc = mosquitto_publish(s.client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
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
        // A payload with a NUL byte reaches the receive function cut at that byte.
        std::string topic = message->topic != nullptr ? message->topic : "";
        std::string payload = message->payload != nullptr && message->payloadlen > 0
                                  ? std::string(static_cast<const char*>(message->payload),
                                                static_cast<std::size_t>(message->payloadlen))
                                  : std::string();
        static_cast<Session*>(context)->inbox.emplace_back(std::move(topic), std::move(payload));
    });
}

// Hands the messages just read to the receive function, in order; ioMutex must not be held.
void deliverInbox(Session& s) {
    for (const auto& message : s.inbox) {
        guarded("message callback", [&message] { deliver(message.first, message.second); });
    }
    s.inbox.clear();
}

void onPublish(mosquitto*, void* context, int) {
    static_cast<Session*>(context)->outstanding.fetch_sub(1);
}

// Called after the first connect and after every automatic reconnect. The subscription is made
// anew each time, as a broker that lost the session (restarted without persistence) no longer
// has it.
void onConnect(mosquitto*, void* context, int reason, int, const mosquitto_property*) {
    guarded("connect callback", [context, reason] {
        auto* s = static_cast<Session*>(context);
        if (reason != 0) {
            const std::string error =
                "cannot connect to " + s->config.brokerUri + ": " + mosquitto_reason_string(reason);
            if (!finishSetup(*s, Session::SetupState::failed, error)) {
                report("%s", error.c_str());
            }
            return;
        }
        std::lock_guard<std::mutex> lock(s->sendMutex);
        const int rc = mosquitto_subscribe(s->client, &s->subscribeMid, s->config.topicSub.c_str(), s->config.qos);
        if (rc != MOSQ_ERR_SUCCESS) {
            const std::string error = "subscribe to " + s->config.topicSub + " failed: " + errorText(rc);
            if (!finishSetup(*s, Session::SetupState::failed, error)) {
                report("%s", error.c_str());
            }
        }
    });
}

void onSubscribe(mosquitto*, void* context, int mid, int count, const int* granted) {
    guarded("subscribe callback", [context, mid, count, granted] {
        auto* s = static_cast<Session*>(context);
        std::unique_lock<std::mutex> lock(s->sendMutex);
        if (mid != s->subscribeMid) {
            return;
        }
        if (count < 1 || granted[0] > 2) {
            lock.unlock();
            const std::string error = "subscribe to " + s->config.topicSub + " failed: refused by the broker";
            if (!finishSetup(*s, Session::SetupState::failed, error)) {
                report("%s", error.c_str());
            }
            return;
        }
        s->connected = true;
        s->established.store(true);
        const bool restored = s->wasConnected;
        s->wasConnected = true;
        publishAvailability(*s, s->config.payloadOnline);
        drainQueue(*s);
        lib().ready.store(1);
        lock.unlock();
        if (!finishSetup(*s, Session::SetupState::subscribed, "") && restored) {
            report("connection to %s restored", s->config.brokerUri.c_str());
        }
    });
}

void onDisconnect(mosquitto*, void* context, int rc, const mosquitto_property*) {
    guarded("disconnect callback", [context, rc] {
        auto* s = static_cast<Session*>(context);
        lib().ready.store(0);
        bool wasUp;
        {
            std::lock_guard<std::mutex> lock(s->sendMutex);
            wasUp = s->connected;
            s->connected = false;
        }
        // rc 0: the disconnect that destroy asked for.
        const std::string cause = rc == MOSQ_ERR_SUCCESS ? std::string("closed") : errorText(rc);
        if (!finishSetup(*s, Session::SetupState::failed, "cannot connect to " + s->config.brokerUri + ": " + cause) &&
            wasUp && rc != MOSQ_ERR_SUCCESS) {
            report("connection to %s lost (%s); reconnecting", s->config.brokerUri.c_str(), cause.c_str());
        }
    });
}

mosquitto_property* sessionExpiryProperty(std::uint32_t seconds) {
    mosquitto_property* properties = nullptr;
    mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, seconds);
    return properties;
}

// Ends the network thread's current or next wait.
void wakeNetwork(Session& s) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(s.wakeFd, &one, sizeof one);
}

// Writes what the library holds for the broker, on the calling thread. Call with ioMutex held
// and sendMutex not held: a failed write ends the connection and runs the disconnect callback.
// Whatever is left (a full socket buffer, a lost connection) is the network thread's.
void writeNow(Session& s) {
    const int rc = mosquitto_loop_write(s.client, 1);
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_want_write(s.client)) {
        wakeNetwork(s);
    }
}

// Errors after which the library's own loop gives up instead of reconnecting.
bool reconnectCannotHelp(int rc) {
    switch (rc) {
        case MOSQ_ERR_NOMEM:
        case MOSQ_ERR_PROTOCOL:
        case MOSQ_ERR_INVAL:
        case MOSQ_ERR_NOT_FOUND:
        case MOSQ_ERR_TLS:
        case MOSQ_ERR_PAYLOAD_SIZE:
        case MOSQ_ERR_NOT_SUPPORTED:
        case MOSQ_ERR_AUTH:
        case MOSQ_ERR_ACL_DENIED:
        case MOSQ_ERR_UNKNOWN:
        case MOSQ_ERR_EAI:
        case MOSQ_ERR_PROXY:
            return true;
        default:
            return false;
    }
}

// Serves the connection until it is lost (the library's error code) or closeSession stops the
// thread (MOSQ_ERR_SUCCESS).
int serveConnection(Session& s) {
    for (;;) {
        int fd;
        bool wantWrite;
        {
            std::lock_guard<std::mutex> io(s.ioMutex);
            fd = mosquitto_socket(s.client);
            wantWrite = mosquitto_want_write(s.client);
        }
        if (fd < 0) {
            return MOSQ_ERR_NO_CONN;
        }
        pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0}, {s.wakeFd, POLLIN, 0}};
        if (poll(fds, 2, NETWORK_WAIT_MS) < 0) {
            // Only a shortage of kernel memory gets here (or a signal): the connection itself
            // is still up, so it is served on rather than replaced.
            if (errno != EINTR) {
                std::this_thread::sleep_for(std::chrono::milliseconds(LOOP_STEP_MS));
            }
            continue;
        }
        if (s.stopping.load()) {
            return MOSQ_ERR_SUCCESS;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(s.wakeFd, &count, sizeof count);
        }
        int rc = MOSQ_ERR_SUCCESS;
        int error = 0;
        {
            std::lock_guard<std::mutex> io(s.ioMutex);
            if (mosquitto_socket(s.client) != fd) {
                return MOSQ_ERR_CONN_LOST;  // a publishing thread's write found the connection gone
            }
            if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                rc = mosquitto_loop_read(s.client, 1);
            }
            // Also what the callbacks just queued: the PUBACK of a command, a subscription.
            if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(s.client) >= 0 && mosquitto_want_write(s.client)) {
                rc = mosquitto_loop_write(s.client, 1);
            }
            if (rc == MOSQ_ERR_SUCCESS) {
                rc = mosquitto_loop_misc(s.client);
            }
            error = errno;
        }
        deliverInbox(s);
        if (rc != MOSQ_ERR_SUCCESS) {
            errno = error;  // for MOSQ_ERR_ERRNO
            return rc;
        }
    }
}

// Waits `seconds` unless closeSession stops the thread first; false when it does.
bool pauseUnlessStopped(Session& s, unsigned seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!s.stopping.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return true;
        }
        pollfd wake{s.wakeFd, POLLIN, 0};
        if (poll(&wake, 1, static_cast<int>(left.count())) > 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(s.wakeFd, &count, sizeof count);
        }
    }
    return false;
}

// The session's network thread: serves the connection and, after a loss, reconnects with a
// growing pause, until closeSession stops it or an error comes that a reconnect cannot mend.
void networkLoop(Session& s) {
    // Named for top -H and the like; the name is cut to 15 characters.
    pthread_setname_np(pthread_self(), "mqttif network");
    unsigned attempts = 0;
    while (!s.stopping.load()) {
        const int rc = serveConnection(s);
        if (s.stopping.load()) {
            return;
        }
        if (s.established.exchange(false)) {
            attempts = 0;
        }
        if (reconnectCannotHelp(rc) || (rc == MOSQ_ERR_ERRNO && errno == EPROTO)) {
            report("connection to %s ended for good: %s", s.config.brokerUri.c_str(), errorText(rc).c_str());
            return;
        }
        for (;;) {
            const unsigned delay = std::min(RECONNECT_FIRST_SECONDS * (attempts + 1) * (attempts + 1), RECONNECT_MAX_SECONDS);
            if (delay < RECONNECT_MAX_SECONDS) {
                ++attempts;
            }
            if (!pauseUnlessStopped(s, delay)) {
                return;
            }
            // Blocking, and outside ioMutex: while disconnected no other thread calls the library.
            if (mosquitto_reconnect(s.client) == MOSQ_ERR_SUCCESS) {
                break;
            }
        }
    }
}

// Creates the client and starts its network thread. With a session expiry the client never
// asks for a clean start: discardOldSession has just emptied the session, and every later
// reconnect must find it again.
bool startSession(Session& s) {
    const bool persistent = s.config.sessionExpiry > 0;
    s.client = mosquitto_new(s.config.clientId.c_str(), !persistent, &s);
    if (s.client == nullptr) {
        return fail("cannot create an MQTT client");
    }
    mosquitto_connect_v5_callback_set(s.client, onConnect);
    mosquitto_disconnect_v5_callback_set(s.client, onDisconnect);
    mosquitto_subscribe_callback_set(s.client, onSubscribe);
    mosquitto_message_callback_set(s.client, onMessage);
    mosquitto_publish_callback_set(s.client, onPublish);
    // Our own thread serves the connection: the library then never writes on a publishing
    // thread's behalf unless asked (writeNow).
    mosquitto_threaded_set(s.client, true);
    int rc = configureClient(s.client, s.config);
    if (rc == MOSQ_ERR_SUCCESS && !s.config.availabilityTopic.empty()) {
        // The library sends the will with every connect, reconnects included; the broker
        // publishes it when the connection dies without a DISCONNECT.
        rc = mosquitto_will_set(s.client, s.config.availabilityTopic.c_str(),
                                static_cast<int>(s.config.payloadOffline.size()), s.config.payloadOffline.data(),
                                AVAILABILITY_QOS, s.config.availabilityRetain);
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        // The library keeps these properties for its reconnects.
        mosquitto_property* properties =
            persistent ? sessionExpiryProperty(static_cast<std::uint32_t>(s.config.sessionExpiry)) : nullptr;
        rc = mosquitto_connect_bind_v5(s.client, s.config.brokerHost.c_str(), s.config.brokerPort,
                                       s.config.keepalive, nullptr, properties);
        mosquitto_property_free_all(&properties);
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

// Writes what the library still holds, the DISCONNECT last, waiting at most
// DESTROY_FLUSH_TIMEOUT for room in the socket. Only once the network thread has ended.
void flushBeforeClose(Session& s) {
    const auto deadline = std::chrono::steady_clock::now() + DESTROY_FLUSH_TIMEOUT;
    for (;;) {
        const int fd = mosquitto_socket(s.client);
        if (fd < 0 || !mosquitto_want_write(s.client) || mosquitto_loop_write(s.client, 1) != MOSQ_ERR_SUCCESS ||
            mosquitto_socket(s.client) < 0 || !mosquitto_want_write(s.client) ||
            std::chrono::steady_clock::now() >= deadline) {
            return;
        }
        pollfd room{fd, POLLOUT, 0};
        poll(&room, 1, LOOP_STEP_MS);
    }
}

void stopNetwork(Session& s) {
    if (s.network.joinable()) {
        s.stopping.store(true);
        wakeNetwork(s);
        s.network.join();
    }
}

bool waitForSetup(Session& s) {
    std::unique_lock<std::mutex> lock(s.setupMutex);
    const bool answered = s.setupChanged.wait_for(lock, std::chrono::seconds(s.config.connectTimeout), [&s] {
        return s.setupState != Session::SetupState::waiting;
    });
    if (!answered) {
        report("no session with %s within %d s", s.config.brokerUri.c_str(), s.config.connectTimeout);
        return false;
    }
    if (s.setupState == Session::SetupState::failed) {
        report("%s", s.setupError.c_str());
        return false;
    }
    return true;
}

// Waits (bounded) until the broker has acknowledged what the library holds.
void waitForAcknowledgements(Session& s) {
    const auto deadline = std::chrono::steady_clock::now() + DESTROY_FLUSH_TIMEOUT;
    while (s.outstanding.load() > 0 && lib().ready.load() == 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(LOOP_STEP_MS / 2));
    }
}

// Lets unacknowledged messages and the DISCONNECT go out (bounded), stops the network thread
// and destroys the client. No callback of the session runs after this.
void closeSession(Session* s) {
    if (s->client != nullptr) {
        {
            // A clean disconnect suppresses the will, so offline is said explicitly.
            std::lock_guard<std::mutex> io(s->ioMutex);
            bool connected;
            {
                std::lock_guard<std::mutex> lock(s->sendMutex);
                connected = s->connected;
                if (connected) {
                    publishAvailability(*s, s->config.payloadOffline);
                }
            }
            if (connected) {
                writeNow(*s);
            }
        }
        waitForAcknowledgements(*s);
        // From here on only this thread calls the library.
        stopNetwork(*s);
        {
            std::lock_guard<std::mutex> lock(s->sendMutex);
            reportDropped(*s);
            if (!s->queue.empty()) {
                report("destroy: %zu queued messages were never sent", s->queue.size());
            }
        }
        if (s->config.sessionExpiry > 0) {
            // Ends the session now rather than after session_expiry: nothing is to be kept for
            // a daemon that has stopped.
            mosquitto_property* properties = sessionExpiryProperty(0);
            mosquitto_disconnect_v5(s->client, 0, properties);
            mosquitto_property_free_all(&properties);
        } else {
            mosquitto_disconnect(s->client);
        }
        flushBeforeClose(*s);
        mosquitto_destroy(s->client);
    }
    if (s->wakeFd >= 0) {
        ::close(s->wakeFd);
    }
    delete s;
    lib().ready.store(0);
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
    return l.session != nullptr ? mosquitto_socket(l.session->client) : -1;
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
    if (l.config.sessionExpiry > 0 && !discardOldSession(l.config)) {
        return -1;
    }
    auto* session = new Session(l.config);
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
    // ioMutex before sendMutex, as on the network thread. While disconnected the message only
    // joins the queue, so a send never waits for a reconnect.
    std::unique_lock<std::mutex> io(s.ioMutex, std::defer_lock);
    std::unique_lock<std::mutex> sendLock(s.sendMutex);
    if (s.connected) {
        sendLock.unlock();
        io.lock();
        sendLock.lock();
    }
    if (s.connected) {
        const int rc = publishNow(s, s.config.topicPub, message, s.config.qos, false);
        if (rc == MOSQ_ERR_SUCCESS) {
            sendLock.unlock();
            writeNow(s);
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
