// A second MQTT client for the tests: publishes to and collects from a real broker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace vppcmd_test {

// libmosquitto client with its own network thread and blocking, bounded operations. Every wait
// returns false when the broker did not answer in time. It reconnects by itself.
class MqttTestClient {
public:
    struct Message {
        std::string topic;
        std::string payload;
        bool retained = false;
    };

    struct Options {
        std::string clientId;     // empty: a unique one
        bool persistent = false;  // keep the session (and what the broker queues) across reconnects
    };

    // Connects to `uri` ("tcp://host:port", for example MosquittoBroker::uri()); throws
    // std::runtime_error when the connection cannot be made within `timeout`.
    explicit MqttTestClient(const std::string& uri, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    MqttTestClient(const std::string& uri, const Options& options,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~MqttTestClient();
    MqttTestClient(const MqttTestClient&) = delete;
    MqttTestClient& operator=(const MqttTestClient&) = delete;

    bool subscribe(const std::string& topic, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Publishes with QoS 1 and waits for the broker's acknowledgement (a zero timeout: does
    // not wait).
    bool publish(const std::string& topic, const std::string& payload, bool retained = false,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Waits until at least `count` messages have arrived.
    bool waitForMessages(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<Message> messages() const;
    // True while connected to the broker.
    bool connected() const;

private:
    static void onConnect(mosquitto*, void* context, int reason);
    static void onDisconnect(mosquitto*, void* context, int rc);
    static void onDone(mosquitto*, void* context, int mid);
    static void onSubscribed(mosquitto*, void* context, int mid, int count, const int* granted);
    static void onMessage(mosquitto*, void* context, const mosquitto_message* message);
    void finish(int mid);
    bool waitForMid(int mid, std::chrono::milliseconds timeout);

    mosquitto* _client = nullptr;

    mutable std::mutex _mutex;  // guards everything below
    std::condition_variable _changed;
    bool _connected = false;
    int _connectReason = -1;  // CONNACK reason of the first connect, -1 before it
    std::set<int> _done;      // message ids the broker has answered
    std::vector<Message> _messages;
};

}  // namespace vppcmd_test
