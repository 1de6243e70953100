// The loopback test servers' listening socket and accept loop, run on a server's own thread.
#pragma once

#include <functional>

namespace vppcmd_test {

// A socket bound to a free loopback port; `port` receives the number. Throws on failure.
int bindLoopback(int& port);

// Listens on 127.0.0.1 on a free port from construction to destruction. The accept loop runs
// on the owner's thread until stop(); every accepted socket times out after 5 s, so a silent
// client cannot stall a test.
class LoopbackListener {
public:
    explicit LoopbackListener(int backlog = 16);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int port() const { return _port; }
    // Hands each accepted socket to `onAccept`, which owns it from then on; returns once
    // stop() was called (also when called before).
    void acceptUntilStopped(const std::function<void(int fd)>& onAccept) const;
    // Ends the accept loop; any thread, once.
    void stop();
    // Readable from stop() on, for waits of a server's own that must end with it.
    int stopDescriptor() const { return _wakePipe[0]; }

private:
    int _listenFd = -1;
    int _wakePipe[2] = {-1, -1};
    int _port = 0;
};

}  // namespace vppcmd_test
