// A loopback HTTP/1.1 server that keeps connections open, for tests of connection reuse.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackListener.h"

namespace vppcmd_test {

// Answers every request on a connection with 200 and a fixed body, serving each connection
// on a thread of its own. It never announces a close: with closeAfterReply it hangs up
// right after each reply, as a server that drops idle connections does.
class KeepAliveHttpServer {
public:
    struct Options {
        bool closeAfterReply = false;
        // Requests are answered in groups of this many (a reply waits at most 5 s for its
        // group), so a test can see that concurrent posts arrive on connections of their own.
        std::size_t replyTogether = 1;
    };

    explicit KeepAliveHttpServer(const std::string& body, Options options);
    ~KeepAliveHttpServer();
    KeepAliveHttpServer(const KeepAliveHttpServer&) = delete;
    KeepAliveHttpServer& operator=(const KeepAliveHttpServer&) = delete;

    std::string url() const;
    std::size_t connections() const;
    // Connections neither side has closed yet.
    std::size_t openConnections() const;
    std::size_t requests() const;

private:
    void adopt(int fd);
    void serve(int fd);
    bool waitForGroup(std::unique_lock<std::mutex>& lock, std::size_t ticket);

    const std::string _body;
    const Options _options;
    LoopbackListener _listener;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<int> _open;              // guarded by _mutex
    std::vector<std::thread> _handlers;  // guarded by _mutex
    std::size_t _connections = 0;        // guarded by _mutex
    std::size_t _requests = 0;           // guarded by _mutex
    bool _stopping = false;              // guarded by _mutex
    std::thread _acceptor;
};

}  // namespace vppcmd_test
