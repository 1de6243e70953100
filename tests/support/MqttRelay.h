// A loopback relay in front of a broker that understands MQTT packets, to play a broker that
// refuses MQTT 5, refuses subscriptions, loses acknowledgements or never answers.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace vppcmd_test {

// Listens on a free loopback port and relays each connection to `targetPort`, packet by packet,
// on one thread. The test changes its behaviour between its steps.
class MqttRelay {
public:
    enum class V5Refusal {
        none,     // MQTT 5 passes
        close,    // a CONNECT for MQTT 5 is answered by closing the connection
        connack1  // answered with the 3.1.1 CONNACK "unacceptable protocol version", then closed
    };

    // `raw`: bytes pass as they are (for TLS); only stall() and cut() apply then.
    explicit MqttRelay(int targetPort, bool raw = false);
    ~MqttRelay();
    MqttRelay(const MqttRelay&) = delete;
    MqttRelay& operator=(const MqttRelay&) = delete;

    int port() const { return _port; }
    std::string uri(const char* scheme = "tcp") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(_port);
    }

    void refuseV5(V5Refusal refusal);
    // Every SUBACK reaches the client with each of its codes turned into "not authorised".
    void refuseSubscriptions(bool refuse);
    // PUBACKs from the client are dropped, so the broker thinks its messages were not received.
    void dropClientAcks(bool drop);
    // New connections are accepted and then left without an answer, not even a TLS one.
    void stall(bool stall);
    // Closes every connection; returns once done.
    void cut();

    // PUBACKs dropped by dropClientAcks so far.
    int droppedAcks() const { return _droppedAcks.load(); }
    // Connections accepted so far.
    int accepted() const { return _accepted.load(); }
    // CONNECT packets seen for MQTT 5 and for 3.1.1.
    int v5Connects() const { return _v5Connects.load(); }
    int v311Connects() const { return _v311Connects.load(); }

private:
    struct Pair;
    void run();

    int _port = 0;
    int _targetPort = 0;
    bool _raw = false;
    std::atomic<int> _accepted{0};
    std::atomic<int> _droppedAcks{0};
    int _listenFd = -1;
    std::thread _thread;
    std::atomic<bool> _stop{false};
    std::atomic<int> _v5Connects{0};
    std::atomic<int> _v311Connects{0};

    std::mutex _mutex;  // guards the settings below
    V5Refusal _v5Refusal = V5Refusal::none;
    bool _refuseSubscriptions = false;
    bool _dropClientAcks = false;
    bool _stall = false;
    int _cutRequests = 0;
    int _cutsDone = 0;
};

}  // namespace vppcmd_test
