// The tests' own MQTT client on Paho's asynchronous API.
#include "MqttTestClient.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace vppcmd_test {

namespace {

std::string uniqueClientId() {
    static std::atomic<int> counter{0};
    return "vppcmd-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

void onDone(void* context, MQTTAsync_successData*) { static_cast<MqttTestClient::Completion*>(context)->finish(1); }

void onFailed(void* context, MQTTAsync_failureData*) { static_cast<MqttTestClient::Completion*>(context)->finish(-1); }

MQTTAsync_responseOptions responseOptions(MqttTestClient::Completion& completion) {
    MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
    options.onSuccess = onDone;
    options.onFailure = onFailed;
    options.context = &completion;
    return options;
}

}  // namespace

void MqttTestClient::Completion::finish(int result) {
    std::lock_guard<std::mutex> lock(mutex);
    state = result;
    changed.notify_all();
}

bool MqttTestClient::Completion::wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, timeout, [this] { return state != 0; });
    return state == 1;
}

MqttTestClient::MqttTestClient(const std::string& uri, std::chrono::milliseconds timeout) {
    MQTTAsync_createOptions createOptions = MQTTAsync_createOptions_initializer;
    createOptions.MQTTVersion = MQTTVERSION_3_1_1;
    if (MQTTAsync_createWithOptions(&_client, uri.c_str(), uniqueClientId().c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                                    nullptr, &createOptions) != MQTTASYNC_SUCCESS ||
        MQTTAsync_setCallbacks(_client, this, nullptr, onMessage, nullptr) != MQTTASYNC_SUCCESS) {
        throw std::runtime_error("cannot create the test client for " + uri);
    }
    Completion& connected = newCompletion();
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    options.MQTTVersion = MQTTVERSION_3_1_1;
    options.cleansession = 1;
    options.connectTimeout = static_cast<int>(std::max<long long>(1, timeout.count() / 1000));
    options.onSuccess = onDone;
    options.onFailure = onFailed;
    options.context = &connected;
    if (MQTTAsync_connect(_client, &options) != MQTTASYNC_SUCCESS || !connected.wait(timeout)) {
        MQTTAsync_destroy(&_client);
        throw std::runtime_error("the test client cannot connect to " + uri);
    }
}

MqttTestClient::~MqttTestClient() {
    if (MQTTAsync_isConnected(_client)) {
        Completion& disconnected = newCompletion();
        MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
        options.timeout = 1000;
        options.onSuccess = onDone;
        options.onFailure = onFailed;
        options.context = &disconnected;
        if (MQTTAsync_disconnect(_client, &options) == MQTTASYNC_SUCCESS) {
            disconnected.wait(std::chrono::seconds(3));
        }
    }
    MQTTAsync_destroy(&_client);
}

MqttTestClient::Completion& MqttTestClient::newCompletion() {
    std::lock_guard<std::mutex> lock(_completionsMutex);
    _completions.push_back(std::make_unique<Completion>());
    return *_completions.back();
}

bool MqttTestClient::subscribe(const std::string& topic, std::chrono::milliseconds timeout) {
    Completion& done = newCompletion();
    MQTTAsync_responseOptions options = responseOptions(done);
    return MQTTAsync_subscribe(_client, topic.c_str(), 1, &options) == MQTTASYNC_SUCCESS && done.wait(timeout);
}

bool MqttTestClient::publish(const std::string& topic, const std::string& payload, bool retained,
                             std::chrono::milliseconds timeout) {
    Completion& done = newCompletion();
    MQTTAsync_responseOptions options = responseOptions(done);
    MQTTAsync_message message = MQTTAsync_message_initializer;
    message.payload = const_cast<char*>(payload.data());
    message.payloadlen = static_cast<int>(payload.size());
    message.qos = 1;
    message.retained = retained ? 1 : 0;
    return MQTTAsync_sendMessage(_client, topic.c_str(), &message, &options) == MQTTASYNC_SUCCESS &&
           done.wait(timeout);
}

int MqttTestClient::onMessage(void* context, char* topicName, int topicLen, MQTTAsync_message* message) {
    auto* self = static_cast<MqttTestClient*>(context);
    Message m;
    m.topic = topicLen > 0 ? std::string(topicName, static_cast<std::size_t>(topicLen)) : std::string(topicName);
    m.payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topicName);
    std::lock_guard<std::mutex> lock(self->_messagesMutex);
    self->_messages.push_back(std::move(m));
    self->_messageArrived.notify_all();
    return 1;
}

bool MqttTestClient::waitForMessages(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(_messagesMutex);
    return _messageArrived.wait_for(lock, timeout, [&] { return _messages.size() >= count; });
}

std::vector<MqttTestClient::Message> MqttTestClient::messages() const {
    std::lock_guard<std::mutex> lock(_messagesMutex);
    return _messages;
}

}  // namespace vppcmd_test
