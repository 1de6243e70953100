// Loopback HTTP/1.1 server with persistent connections, one thread per connection.
#include "KeepAliveHttpServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <strings.h>

namespace vppcmd_test {

namespace {

// Bounds every wait for the other requests of a group.
constexpr int IO_TIMEOUT_SECONDS = 5;

// Content-Length of a request head (case-insensitive name), 0 when absent.
std::size_t contentLength(const std::string& head) {
    // Each search starts at a line break, so the request line is never tested and a name matches
    // only at the start of a header line; strncasecmp makes "Content-Length:" and
    // "content-length:" equal.
    static const char name[] = "\r\ncontent-length:";
    for (std::size_t pos = head.find("\r\n"); pos != std::string::npos; pos = head.find("\r\n", pos + 2)) {
        if (strncasecmp(head.c_str() + pos, name, sizeof(name) - 1) == 0) {
            // strtoul skips the spaces after the colon and stops at the CR, so "Content-Length:
            // 12" gives 12.
            return std::strtoul(head.c_str() + pos + sizeof(name) - 1, nullptr, 10);
        }
    }
    return 0;
}

// Reads one request (head and body) from `buffered` + the socket; false at end of stream.
bool readRequest(int fd, std::string& buffered) {
    std::size_t headEnd;
    char chunk[4096];
    // Receives until the blank line that ends the head is buffered; a closed or failed socket ends
    // the connection, and so does one silent past the 5 s receive timeout the listener set.
    while ((headEnd = buffered.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buffered.append(chunk, static_cast<std::size_t>(n));
    }
    // The head, its CRLF CRLF and the announced body: with the blank line at offset 100 and
    // Content-Length 20, 124 bytes are needed.
    const std::size_t total = headEnd + 4 + contentLength(buffered.substr(0, headEnd + 2));
    while (buffered.size() < total) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buffered.append(chunk, static_cast<std::size_t>(n));
    }
    // Only this request is removed; bytes of a following pipelined request stay for the next call.
    buffered.erase(0, total);
    return true;
}

}  // namespace

KeepAliveHttpServer::KeepAliveHttpServer(const std::string& body, Options options)
    : _body(body), _options(options) {
    // The accept loop runs on its own thread until the destructor calls stop(); each accepted
    // socket gets a handler thread through adopt().
    _acceptor = std::thread([this] { _listener.acceptUntilStopped([this](int fd) { adopt(fd); }); });
}

KeepAliveHttpServer::~KeepAliveHttpServer() {
    // The acceptor is joined before `_handlers` is taken, so no later adopt() can add a handler
    // that would never be joined.
    _listener.stop();
    _acceptor.join();
    std::vector<std::thread> handlers;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
        for (int fd : _open) {
            shutdown(fd, SHUT_RDWR);  // ends a handler blocked in recv
        }
        handlers.swap(_handlers);
    }
    // Handlers waiting for their group see `_stopping` and leave the wait at once.
    _changed.notify_all();
    // Joined outside the lock, since each handler takes `_mutex` before it closes its socket.
    for (auto& handler : handlers) {
        handler.join();
    }
}

std::string KeepAliveHttpServer::url() const {
    return "http://127.0.0.1:" + std::to_string(_listener.port()) + "/";
}

std::size_t KeepAliveHttpServer::connections() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _connections;
}

std::size_t KeepAliveHttpServer::openConnections() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _open.size();
}

std::size_t KeepAliveHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _requests;
}

void KeepAliveHttpServer::adopt(int fd) {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_connections;
    _open.push_back(fd);
    _handlers.emplace_back(&KeepAliveHttpServer::serve, this, fd);
}

bool KeepAliveHttpServer::waitForGroup(std::unique_lock<std::mutex>& lock, std::size_t ticket) {
    // Requests are answered in groups of replyTogether: the ticket's group is complete once
    // that many requests have arrived, however soon its first members are answered.
    const std::size_t group = _options.replyTogether;
    // Rounds the ticket up to a multiple of the group size: with replyTogether 3, tickets 1 to 3
    // wait for 3 requests and ticket 4 waits for 6.
    const std::size_t groupEnd = (ticket + group - 1) / group * group;
    return _changed.wait_for(lock, std::chrono::seconds(IO_TIMEOUT_SECONDS),
                             [this, groupEnd] { return _stopping || _requests >= groupEnd; });
}

void KeepAliveHttpServer::serve(int fd) {
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                              std::to_string(_body.size()) + "\r\n\r\n" + _body;
    std::string buffered;
    while (readRequest(fd, buffered)) {
        {
            std::unique_lock<std::mutex> lock(_mutex);
            const std::size_t ticket = ++_requests;
            _changed.notify_all();
            // A timed-out wait is not checked: the reply still goes out after 5 s.
            waitForGroup(lock, ticket);
        }
        // MSG_NOSIGNAL keeps a client that hung up from raising SIGPIPE; a partial send counts as
        // failure.
        const bool sent = send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
        if (!sent || _options.closeAfterReply) {
            break;
        }
    }
    std::lock_guard<std::mutex> lock(_mutex);
    // Removed before close, so the destructor never calls shutdown on a descriptor number that may
    // already be reused.
    _open.erase(std::remove(_open.begin(), _open.end(), fd), _open.end());
    close(fd);
}

}  // namespace vppcmd_test
