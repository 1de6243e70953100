// Stand-in for the gateway's MQTT interface library: one broker session on Paho's asynchronous client.
#include "mqttif.h"
#include "mqttif_config.h"

#include <MQTTAsync.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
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

constexpr const char* DEFAULT_CONFIG_PATH = "/usr/local/etc/orvvpp/mqttif.conf";
constexpr const char* CONFIG_ENV = "MQTTIF_CONF";
// Back-off of Paho's automatic reconnect, in seconds (doubled per failed attempt).
constexpr int RECONNECT_MIN_SECONDS = 1;
constexpr int RECONNECT_MAX_SECONDS = 32;
// How long destroy lets queued messages and the DISCONNECT packet go out.
constexpr int DISCONNECT_TIMEOUT_MS = 1000;
// Messages kept while no receive function is registered.
constexpr std::size_t MAX_PENDING_MESSAGES = 1000;

void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One line on stderr per event, written by one call so that lines of Paho's threads do not mix.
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

using mqttif::Config;

// ---------------------------------------------------------------------------------------------
// Session: one Paho client from setup to destroy

// Paho calls every callback of a client with its own library mutex held, and MQTTAsync_destroy
// takes that mutex, so no callback of a session runs after its client has been destroyed. The
// callbacks therefore never take apiMutex (held around Paho calls) and a Session is deleted only
// after MQTTAsync_destroy.
struct Session {
    explicit Session(const Config& c) : config(c) {}

    const Config config;
    MQTTAsync client = nullptr;  // set before connecting, immutable afterwards

    enum class SetupState { waiting, subscribed, failed };
    std::mutex setupMutex;  // guards setupState and setupError
    std::condition_variable setupChanged;
    SetupState setupState = SetupState::waiting;
    std::string setupError;
};

enum class Stage { idle, initialized, modeSet, setUp };

// The functions of mqttif.h run one at a time under apiMutex. Paho's threads touch only the
// Session they were given, `ready` and the delivery state.
struct Library {
    std::mutex apiMutex;
    std::string configPath;  // guarded by apiMutex; empty: environment, then default
    Stage stage = Stage::idle;  // guarded by apiMutex
    Config config;              // guarded by apiMutex
    Session* session = nullptr;  // guarded by apiMutex; owned

    // 1 while connected and subscribed; written by Paho's threads and destroy.
    std::atomic<int> ready{0};

    // The receive function is called with deliveryMutex held, so destroy can wait for a call
    // in progress. It must therefore not call back into this library.
    std::mutex deliveryMutex;
    mqttif_receive_fn receiver = nullptr;                   // guarded by deliveryMutex
    std::deque<std::pair<std::string, std::string>> pending;  // guarded by deliveryMutex
};

// Never destroyed: Paho's threads may outlive static destruction in a program that exits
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

std::string failureText(const MQTTAsync_failureData* data) {
    if (data == nullptr) {
        return "unknown error";
    }
    std::string text = MQTTAsync_strerror(data->code);
    if (data->message != nullptr) {
        text += std::string(" (") + data->message + ")";
    }
    return text;
}

int onMessage(void*, char* topicName, int topicLen, MQTTAsync_message* message) {
    // Paho's topic and payload are not NUL-terminated texts; a payload with a NUL byte reaches
    // the receive function cut at that byte.
    const std::string topic = topicLen > 0 ? std::string(topicName, static_cast<std::size_t>(topicLen))
                                           : std::string(topicName);
    const std::string payload(static_cast<const char*>(message->payload),
                              static_cast<std::size_t>(std::max(0, message->payloadlen)));
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topicName);
    deliver(topic, payload);
    return 1;
}

void onConnectionLost(void* context, char* cause) {
    auto* s = static_cast<Session*>(context);
    lib().ready.store(0);
    report("connection to %s lost (%s); reconnecting", s->config.brokerUri.c_str(),
           cause != nullptr ? cause : "closed");
}

void onSubscribed(void* context, MQTTAsync_successData*) {
    auto* s = static_cast<Session*>(context);
    lib().ready.store(1);
    if (!finishSetup(*s, Session::SetupState::subscribed, "")) {
        report("connection to %s restored", s->config.brokerUri.c_str());
    }
}

void onSubscribeFailed(void* context, MQTTAsync_failureData* data) {
    auto* s = static_cast<Session*>(context);
    const std::string error = "subscribe to " + s->config.topicSub + " failed: " + failureText(data);
    report("%s", error.c_str());
    finishSetup(*s, Session::SetupState::failed, error);
}

// Called after the first connect and after every automatic reconnect: the session is clean,
// so the subscription is made anew each time.
void onConnected(void* context, char*) {
    auto* s = static_cast<Session*>(context);
    MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
    options.onSuccess = onSubscribed;
    options.onFailure = onSubscribeFailed;
    options.context = s;
    const int rc = MQTTAsync_subscribe(s->client, s->config.topicSub.c_str(), s->config.qos, &options);
    if (rc != MQTTASYNC_SUCCESS) {
        MQTTAsync_failureData data{};
        data.code = rc;
        onSubscribeFailed(s, &data);
    }
}

void onConnectFailed(void* context, MQTTAsync_failureData* data) {
    auto* s = static_cast<Session*>(context);
    finishSetup(*s, Session::SetupState::failed, "cannot connect to " + s->config.brokerUri + ": " + failureText(data));
}

const char* orNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

int connectSession(Session& s) {
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    options.MQTTVersion = MQTTVERSION_3_1_1;
    options.keepAliveInterval = s.config.keepalive;
    options.cleansession = 1;
    options.connectTimeout = s.config.connectTimeout;
    options.automaticReconnect = 1;
    options.minRetryInterval = RECONNECT_MIN_SECONDS;
    options.maxRetryInterval = RECONNECT_MAX_SECONDS;
    options.username = orNull(s.config.username);
    options.password = orNull(s.config.password);
    options.onFailure = onConnectFailed;
    options.context = &s;
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    if (mqttif::usesTls(s.config.brokerUri)) {
        ssl.trustStore = orNull(s.config.caFile);
        ssl.keyStore = orNull(s.config.certFile);
        ssl.privateKey = orNull(s.config.keyFile);
        ssl.enableServerCertAuth = 1;
        ssl.verify = 1;
        options.ssl = &ssl;
    }
    return MQTTAsync_connect(s.client, &options);
}

bool startSession(Session& s) {
    MQTTAsync_createOptions createOptions = MQTTAsync_createOptions_initializer;
    createOptions.sendWhileDisconnected = 0;  // dataSend reports a lost connection instead of queueing
    createOptions.MQTTVersion = MQTTVERSION_3_1_1;
    int rc = MQTTAsync_createWithOptions(&s.client, s.config.brokerUri.c_str(), s.config.clientId.c_str(),
                                         MQTTCLIENT_PERSISTENCE_NONE, nullptr, &createOptions);
    if (rc == MQTTASYNC_SUCCESS) {
        rc = MQTTAsync_setCallbacks(s.client, &s, onConnectionLost, onMessage, nullptr);
    }
    if (rc == MQTTASYNC_SUCCESS) {
        rc = MQTTAsync_setConnected(s.client, &s, onConnected);
    }
    if (rc == MQTTASYNC_SUCCESS) {
        rc = connectSession(s);
    }
    if (rc != MQTTASYNC_SUCCESS) {
        report("cannot start a session with %s: %s", s.config.brokerUri.c_str(), MQTTAsync_strerror(rc));
    }
    return rc == MQTTASYNC_SUCCESS;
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

// Lets queued messages and the DISCONNECT go out (bounded), then destroys the client. No
// callback of the session runs after this.
void closeSession(Session* s) {
    if (s->client != nullptr) {
        if (MQTTAsync_isConnected(s->client)) {
            MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
            options.timeout = DISCONNECT_TIMEOUT_MS;
            if (MQTTAsync_disconnect(s->client, &options) == MQTTASYNC_SUCCESS) {
                const auto deadline = std::chrono::steady_clock::now() +
                                      std::chrono::milliseconds(2 * DISCONNECT_TIMEOUT_MS);
                while (MQTTAsync_isConnected(s->client) && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        }
        MQTTAsync_destroy(&s->client);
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
    explicitPath = true;
    if (!l.configPath.empty()) {
        return l.configPath;
    }
    const char* env = std::getenv(CONFIG_ENV);
    if (env != nullptr && env[0] != '\0') {
        return env;
    }
    explicitPath = false;
    return DEFAULT_CONFIG_PATH;
}

}  // namespace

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
        l.receiver(message.first.c_str(), message.second.c_str());
    }
}

// `kind` and `flags` (1 and 0 from the daemon) select nothing here; `scratch` is not needed
// because Paho copies the payload.
int dataSend(int, int, const char* message, char*) {
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.apiMutex);
    if (l.stage != Stage::setUp || message == nullptr) {
        return -1;
    }
    const std::size_t length = std::strlen(message);
    if (length > static_cast<std::size_t>(INT_MAX)) {
        return -1;
    }
    MQTTAsync_message m = MQTTAsync_message_initializer;
    m.payload = const_cast<char*>(message);
    m.payloadlen = static_cast<int>(length);
    m.qos = l.config.qos;
    const int rc = MQTTAsync_sendMessage(l.session->client, l.config.topicPub.c_str(), &m, nullptr);
    return rc == MQTTASYNC_SUCCESS ? 0 : -1;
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
    // Waits for a receive call in progress; with the client gone no new one can start.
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
