// The tests' loopback relay in front of a broker: cuts connections, holds back traffic, and,
// packet by packet, plays a broker that refuses MQTT 5, refuses subscriptions or loses acks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vppcmd_test {

// Listens on a free loopback port and relays each connection to `targetPort`, all on one
// thread. The test changes its behaviour between its steps; a change applies to what the relay
// reads after it.
class MqttRelay {
public:
    enum class V5Refusal {
        none,     // MQTT 5 passes
        close,    // a CONNECT for MQTT 5 is answered by closing the connection
        connack1,  // answered with the 3.1.1 CONNACK "unacceptable protocol version", then closed
        goingDown  // the next MQTT 5 CONNECT and the 3.1.1 one after it are closed unanswered, as by
                   // a broker going down; then every CONNECT passes, as to the broker back up
    };

    // `raw`: bytes pass as they are (for TLS); only the options that need no packet apply then:
    // stall, cut, acceptAgain, dropToClient and holdFromClient.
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
    // What the broker sends is thrown away (a client then waits in vain for its acknowledgements
    // and its PINGRESPs).
    void dropToClient(bool drop);
    // New connections are accepted and then left without an answer, not even a TLS one.
    void stall(bool stall);
    // Each CONNACK reaches its client this much later: a slow broker (the relay waits meanwhile).
    void delayConnack(std::chrono::milliseconds delay);
    // Nothing more is read from the clients, so that what they write piles up in their sockets
    // and then in their own queues.
    void holdFromClient(bool hold);
    // Closes every connection; returns once done. With `refuseNew`, later connections are closed
    // as soon as they are accepted, until acceptAgain().
    void cut(bool refuseNew = false);
    void acceptAgain();

    // PUBACKs dropped by dropClientAcks so far.
    int droppedAcks() const { return _droppedAcks.load(); }
    // Packets from the broker dropped by dropToClient so far.
    int droppedToClient() const { return _droppedToClient.load(); }
    // Connections accepted so far.
    int accepted() const { return _accepted.load(); }
    // CONNECT packets seen for MQTT 5 and for 3.1.1.
    int v5Connects() const { return _v5Connects.load(); }
    int v311Connects() const { return _v311Connects.load(); }

private:
    struct Pair;
    struct Options;
    void run();
    void wake() const;
    Options options();
    void takeConnection(std::vector<std::unique_ptr<Pair>>& pairs, const Options& o);
    bool fromClient(Pair& p, const Options& o);
    bool fromBroker(Pair& p, const Options& o);

    int _port = 0;
    int _targetPort = 0;
    bool _raw = false;  // immutable after construction
    int _listenFd = -1;
    int _wakeFds[2] = {-1, -1};
    std::thread _thread;
    std::atomic<int> _accepted{0};
    std::atomic<int> _droppedAcks{0};
    std::atomic<int> _droppedToClient{0};
    std::atomic<int> _v5Connects{0};
    std::atomic<int> _v311Connects{0};

    std::mutex _mutex;  // guards the settings below
    std::condition_variable _cutDone;
    bool _stop = false;
    V5Refusal _v5Refusal = V5Refusal::none;
    bool _refuseSubscriptions = false;
    bool _dropClientAcks = false;
    bool _dropToClient = false;
    bool _stall = false;
    bool _refusing = false;
    bool _holdFromClient = false;
    std::chrono::milliseconds _connackDelay{0};
    int _goingDownCloses = 0;  // CONNECTs closed since goingDown was set
    int _cutRequests = 0;
    int _cutsDone = 0;
};

}  // namespace vppcmd_test
