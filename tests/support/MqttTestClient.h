// A second MQTT client for the tests: publishes to and collects from a real broker.
#pragma once

#include <MQTTAsync.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vppcmd_test {

// Paho asynchronous client with blocking, bounded operations. Every wait returns false when
// the broker did not answer in time.
class MqttTestClient {
public:
    struct Message {
        std::string topic;
        std::string payload;
    };

    // Connects to `uri` (for example MosquittoBroker::uri()); throws std::runtime_error when the
    // connection cannot be made within `timeout`.
    explicit MqttTestClient(const std::string& uri, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~MqttTestClient();
    MqttTestClient(const MqttTestClient&) = delete;
    MqttTestClient& operator=(const MqttTestClient&) = delete;

    bool subscribe(const std::string& topic, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Publishes with QoS 1 and waits for the broker's acknowledgement.
    bool publish(const std::string& topic, const std::string& payload, bool retained = false,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Waits until at least `count` messages have arrived.
    bool waitForMessages(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<Message> messages() const;

    // The outcome of one asynchronous operation; lives as long as the client, since Paho may
    // answer after a wait has given up.
    struct Completion {
        std::mutex mutex;
        std::condition_variable changed;
        int state = 0;  // 0 pending, 1 done, -1 failed; guarded by mutex
        void finish(int result);
        bool wait(std::chrono::milliseconds timeout);
    };

private:
    Completion& newCompletion();
    static int onMessage(void* context, char* topicName, int topicLen, MQTTAsync_message* message);

    MQTTAsync _client = nullptr;
    std::mutex _completionsMutex;  // guards _completions
    std::vector<std::unique_ptr<Completion>> _completions;

    mutable std::mutex _messagesMutex;  // guards _messages
    std::condition_variable _messageArrived;
    std::vector<Message> _messages;
};

}  // namespace vppcmd_test
