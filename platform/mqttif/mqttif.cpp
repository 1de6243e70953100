// Stand-in for the gateway's MQTT interface library: one broker session on libmosquitto.
#include "mqttif.h"
#include "mqttif_config.h"
#include "mqttif_probe.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <signal.h>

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

namespace {

using mqttif::Config;

// Reconnect back-off of the library's network thread, in seconds (doubled per failed attempt).
constexpr unsigned RECONNECT_FIRST_SECONDS = 1;
constexpr unsigned RECONNECT_MAX_SECONDS = 30;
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

// The library runs every callback on its network thread. A Session outlives that thread:
// destroy stops the thread (mosquitto_loop_stop) before it deletes the Session.
struct Session {
    explicit Session(const Config& c) : config(c) {}

    const Config config;
    mosquitto* client = nullptr;  // set before the network thread starts, immutable afterwards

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

void onMessage(mosquitto*, void*, const mosquitto_message* message) {
    guarded("message callback", [message] {
        // A payload with a NUL byte reaches the receive function cut at that byte.
        const std::string topic = message->topic != nullptr ? message->topic : "";
        const std::string payload = message->payload != nullptr && message->payloadlen > 0
                                        ? std::string(static_cast<const char*>(message->payload),
                                                      static_cast<std::size_t>(message->payloadlen))
                                        : std::string();
        deliver(topic, payload);
    });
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
    int rc = configureClient(s.client, s.config);
    if (rc == MOSQ_ERR_SUCCESS && !s.config.availabilityTopic.empty()) {
        // The library sends the will with every connect, reconnects included; the broker
        // publishes it when the connection dies without a DISCONNECT.
        rc = mosquitto_will_set(s.client, s.config.availabilityTopic.c_str(),
                                static_cast<int>(s.config.payloadOffline.size()), s.config.payloadOffline.data(),
                                AVAILABILITY_QOS, s.config.availabilityRetain);
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_reconnect_delay_set(s.client, RECONNECT_FIRST_SECONDS, RECONNECT_MAX_SECONDS, true);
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
        rc = mosquitto_loop_start(s.client);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        report("cannot connect to %s: %s", s.config.brokerUri.c_str(), errorText(rc).c_str());
        return false;
    }
    return true;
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
            std::lock_guard<std::mutex> lock(s->sendMutex);
            if (s->connected) {
                publishAvailability(*s, s->config.payloadOffline);
            }
        }
        waitForAcknowledgements(*s);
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
        mosquitto_loop_stop(s->client, false);
        mosquitto_destroy(s->client);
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
    std::lock_guard<std::mutex> sendLock(s.sendMutex);
    if (s.connected) {
        const int rc = publishNow(s, s.config.topicPub, message, s.config.qos, false);
        if (rc == MOSQ_ERR_SUCCESS) {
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
