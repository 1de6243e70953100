// A loopback TCP relay in front of a broker: cuts a client's connection or holds back what the
// broker sends, while the broker itself stays up.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vppcmd_test {

// Listens on a free loopback port and relays each connection to `targetPort` on its own
// thread. The test controls it between its steps.
class TcpRelay {
public:
    explicit TcpRelay(int targetPort);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    int port() const { return _port; }
    std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(_port); }

    // Closes every relayed connection. While `refuseNew`, later connections are closed as soon
    // as they are accepted; `acceptAgain` ends that. Returns once the relay has done it.
    void cut(bool refuseNew);
    void acceptAgain();
    // While set, what the broker sends is read and thrown away (a client then waits in vain for
    // its acknowledgements).
    void dropToClient(bool drop);

private:
    struct Pair;
    void run();
    void wake() const;

    int _port = 0;
    int _targetPort = 0;
    int _listenFd = -1;
    int _wakeFds[2] = {-1, -1};
    std::thread _thread;

    std::mutex _mutex;  // guards the four flags and _cutDone
    std::condition_variable _changed;
    bool _stop = false;
    bool _cutPending = false;
    bool _refusing = false;
    bool _dropping = false;
    bool _cutDone = false;
};

}  // namespace vppcmd_test
