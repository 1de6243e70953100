// The tests' own MQTT client on libmosquitto.
#include "MqttTestClient.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace vppcmd_test {

namespace {

// Passed to the broker at connect; the network thread started by mosquitto_loop_start sends the
// pings that keep the connection inside this window.
constexpr int KEEPALIVE_SECONDS = 60;
// Sent as the MQTT 5 session expiry interval only for persistent clients, so the broker keeps
// their session and queued messages for up to an hour after a disconnect.
constexpr std::uint32_t PERSISTENT_SESSION_SECONDS = 3600;

// The process id separates parallel test processes and the counter separates clients within one
// process, so two test clients never present the same id to a shared broker.
std::string uniqueClientId() {
    static std::atomic<int> counter{0};
    return "vppcmd-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// "tcp://host:port" into its host and port.
void splitUri(const std::string& uri, std::string& host, int& port) {
    const std::size_t start = uri.find("://");
    const std::size_t colon = uri.rfind(':');
    if (start == std::string::npos || colon == std::string::npos || colon <= start) {
        throw std::invalid_argument("not a tcp://host:port address: " + uri);
    }
    host = uri.substr(start + 3, colon - start - 3);
    // std::stoi throws std::invalid_argument when the text after the last colon is not a number.
    port = std::stoi(uri.substr(colon + 1));
}

}  // namespace

// Delegates with default Options: a generated unique id and a clean session.
MqttTestClient::MqttTestClient(const std::string& uri, std::chrono::milliseconds timeout)
    : MqttTestClient(uri, Options{}, timeout) {}

MqttTestClient::MqttTestClient(const std::string& uri, const Options& options, std::chrono::milliseconds timeout) {
    mosquitto_lib_init();
    std::string host;
    int port = 0;
    splitUri(uri, host, port);
    const std::string id = options.clientId.empty() ? uniqueClientId() : options.clientId;
    // The clean-session flag is the inverse of `persistent`; `this` becomes the context that every
    // static callback below casts back to the client.
    _client = mosquitto_new(id.c_str(), !options.persistent, this);
    if (_client == nullptr) {
        throw std::runtime_error("cannot create the test client for " + uri);
    }
    // Set before connecting so that the v5 connect below may carry properties.
    mosquitto_int_option(_client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // A test client with Nagle on would add its own delayed-ACK stalls to what a test sees.
    mosquitto_int_option(_client, MOSQ_OPT_TCP_NODELAY, 1);
    // Reconnects after 1 s, at most 2 s, without exponential backoff, so after a relay cut the
    // client is usually back within about two seconds.
    mosquitto_reconnect_delay_set(_client, 1, 2, false);
    mosquitto_connect_callback_set(_client, onConnect);
    mosquitto_disconnect_callback_set(_client, onDisconnect);
    mosquitto_publish_callback_set(_client, onDone);
    mosquitto_subscribe_callback_set(_client, onSubscribed);
    mosquitto_message_callback_set(_client, onMessage);
    mosquitto_property* properties = nullptr;
    if (options.persistent) {
        mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, PERSISTENT_SESSION_SECONDS);
    }
    // Only a successful connect request starts the network thread; rc carries the first failure
    // into the check below.
    int rc = mosquitto_connect_bind_v5(_client, host.c_str(), port, KEEPALIVE_SECONDS, nullptr, properties);
    mosquitto_property_free_all(&properties);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_loop_start(_client);
    }
    std::unique_lock<std::mutex> lock(_mutex);
    // Fails in three ways: the connect or thread start failed, no CONNACK within `timeout`, or the
    // first CONNACK carried a nonzero reason.
    if (rc != MOSQ_ERR_SUCCESS ||
        !_changed.wait_for(lock, timeout, [this] { return _connectReason >= 0; }) || _connectReason != 0) {
        // Released before stopping the loop, because the network thread's callbacks lock _mutex
        // and joining it while holding the lock could hang; the cleanup is done here since a
        // throwing constructor never runs the destructor.
        lock.unlock();
        mosquitto_disconnect(_client);
        mosquitto_loop_stop(_client, false);
        mosquitto_destroy(_client);
        throw std::runtime_error("the test client cannot connect to " + uri);
    }
}

MqttTestClient::~MqttTestClient() {
    // Disconnect comes first so that the non-forced loop_stop can see the network thread end.
    mosquitto_disconnect(_client);
    mosquitto_loop_stop(_client, false);
    mosquitto_destroy(_client);
}

void MqttTestClient::onConnect(mosquitto*, void* context, int reason) {
    auto* self = static_cast<MqttTestClient*>(context);
    std::lock_guard<std::mutex> lock(self->_mutex);
    // Only the first CONNACK sets the reason, so later reconnects never change what the
    // constructor decided; _connected follows every connect.
    if (self->_connectReason < 0) {
        self->_connectReason = reason;
    }
    self->_connected = reason == 0;
    self->_changed.notify_all();
}

void MqttTestClient::onDisconnect(mosquitto*, void* context, int) {
    auto* self = static_cast<MqttTestClient*>(context);
    std::lock_guard<std::mutex> lock(self->_mutex);
    self->_connected = false;
    self->_changed.notify_all();
}

// Called when a QoS 1 publish is acknowledged.
void MqttTestClient::onDone(mosquitto*, void* context, int mid) { static_cast<MqttTestClient*>(context)->finish(mid); }

// The granted codes are ignored, so a SUBACK refusing every topic still counts as an answer and
// subscribe() returns true.
void MqttTestClient::onSubscribed(mosquitto*, void* context, int mid, int, const int*) {
    static_cast<MqttTestClient*>(context)->finish(mid);
}

void MqttTestClient::finish(int mid) {
    std::lock_guard<std::mutex> lock(_mutex);
    // Ids stay in the set, so a wait that starts after the answer already arrived returns true at
    // once.
    _done.insert(mid);
    _changed.notify_all();
}

bool MqttTestClient::waitForMid(int mid, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return _done.count(mid) > 0; });
}

bool MqttTestClient::subscribe(const std::string& topic, std::chrono::milliseconds timeout) {
    int mid = 0;
    // QoS 1; the library fills `mid` before sending, so the wait looks for that id.
    return mosquitto_subscribe(_client, &mid, topic.c_str(), 1) == MOSQ_ERR_SUCCESS && waitForMid(mid, timeout);
}

bool MqttTestClient::publish(const std::string& topic, const std::string& payload, bool retained,
                             std::chrono::milliseconds timeout) {
    int mid = 0;
    if (mosquitto_publish(_client, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                          retained) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    // With a zero timeout, success means only that the message was queued.
    return timeout.count() == 0 || waitForMid(mid, timeout);
}

void MqttTestClient::onMessage(mosquitto*, void* context, const mosquitto_message* message) {
    auto* self = static_cast<MqttTestClient*>(context);
    Message m;
    m.topic = message->topic;
    // The payload is copied by length, so bytes after an embedded zero are kept.
    m.payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    m.retained = message->retain;
    std::lock_guard<std::mutex> lock(self->_mutex);
    self->_messages.push_back(std::move(m));
    self->_changed.notify_all();
}

bool MqttTestClient::waitForMessages(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(_mutex);
    // Counts every message since construction, as none are ever removed; a second wait needs the
    // total, not the increment.
    return _changed.wait_for(lock, timeout, [&] { return _messages.size() >= count; });
}

std::vector<MqttTestClient::Message> MqttTestClient::messages() const {
    std::lock_guard<std::mutex> lock(_mutex);
    // Returns a copy taken under the lock, so the caller may iterate while callbacks keep
    // appending.
    return _messages;
}

bool MqttTestClient::connected() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _connected;
}

}  // namespace vppcmd_test
