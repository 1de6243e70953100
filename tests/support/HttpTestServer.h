// A loopback HTTP/1.1 server for tests: one scripted reply per connection, raw requests kept.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackListener.h"

namespace vppcmd_test {

// Listens on 127.0.0.1 on a free port from construction to destruction and serves one
// connection at a time on its own thread; over TLS with a fresh self-signed certificate
// (issued to a name other than 127.0.0.1) when asked for https.
class HttpTestServer {
public:
    enum class Scheme { Http, Https };

    struct Reply {
        enum class Kind { Answer, Drop, Truncate, Silent, Endless };
        Kind kind = Kind::Answer;
        int status = 200;
        std::string body;
        int delayMs = 0;  // how long an answer waits before it is sent
    };
    // A complete reply with this status and body.
    static Reply answer(int status, const std::string& body);
    // The same reply, sent `delayMs` milliseconds after the request has been read.
    static Reply answerAfter(int delayMs, int status, const std::string& body);
    // Reads the request and never answers; the connection stays open until the client
    // closes it or the server stops. Later connections wait in the backlog meanwhile.
    static Reply silent();
    // Sends a reply head and then body bytes without end, until the client hangs up.
    static Reply endless();
    // Reads the request and closes the connection without a byte of reply.
    static Reply drop();
    // Announces a body longer than `bodyStart`, sends `bodyStart` and closes.
    static Reply truncated(const std::string& bodyStart);

    // A loopback port that is bound but not listening: connections to it are refused.
    class ClosedPort {
    public:
        ClosedPort();
        ~ClosedPort();
        ClosedPort(const ClosedPort&) = delete;
        ClosedPort& operator=(const ClosedPort&) = delete;
        int port() const { return _port; }
        std::string url() const;

    private:
        int _fd = -1;
        int _port = 0;
    };

    // A loopback port whose listen queue is already full: a new connection is never
    // completed, as with a peer that does not answer the handshake.
    class FullPort {
    public:
        FullPort();
        ~FullPort();
        FullPort(const FullPort&) = delete;
        FullPort& operator=(const FullPort&) = delete;
        std::string url() const;

    private:
        int _listenFd = -1;
        int _queuedFd = -1;
        int _port = 0;
    };

    explicit HttpTestServer(Scheme scheme = Scheme::Http);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    // Replies for the next connections, in order; once they are used up every
    // connection gets answer(200, "").
    void script(const std::vector<Reply>& replies);
    int port() const { return _listener.port(); }
    // "http://127.0.0.1:PORT/" (or https)
    std::string url() const;
    // The raw request (head and body) of each connection so far, in order.
    std::vector<std::string> requests() const;

private:
    struct Connection;

    void serve(int fd);
    void serve(Connection& connection);
    // True when the server is being destroyed; waits up to `timeoutMs` (-1: for ever) for it.
    bool stopping(int timeoutMs) const;
    void holdSilently(Connection& connection) const;
    void streamEndlessly(Connection& connection) const;
    Reply nextReply();

    SSL_CTX* _tls = nullptr;  // immutable after construction; null for plain HTTP
    LoopbackListener _listener;
    mutable std::mutex _mutex;
    std::deque<Reply> _script;            // guarded by _mutex
    std::vector<std::string> _requests;   // guarded by _mutex
    std::thread _thread;
};

}  // namespace vppcmd_test
