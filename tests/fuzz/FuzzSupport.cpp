// A silent process, settings from a text and a loopback logger service for the fuzz targets.
#include "FuzzSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "data/SettingData.h"

namespace vppcmd_fuzz {

namespace {

// The poll timeout bounds how long run takes to see _stop, so the destructor waits at most about
// this long plus one pass.
constexpr int POLL_MS = 100;

// The value of header `name` (lower case, with the colon) in a request head; empty when absent.
std::string headerValue(const std::string& head, const std::string& name) {
    // The lower-case copy makes the match case-insensitive, and since tolower keeps every byte in
    // place, offsets found in `lower` index `head` too.
    std::string lower;
    lower.reserve(head.size());
    for (char c : head) {
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Matching after "\r\n" finds names only at the start of a line. For "POST /
    // HTTP/1.1\r\nContent-Length: 12\r\n", the value starts after the 15-byte name and its spaces,
    // and ends at the next CRLF, giving "12".
    const std::size_t at = lower.find("\r\n" + name);
    if (at == std::string::npos) {
        return std::string();
    }
    const std::size_t start = head.find_first_not_of(' ', at + 2 + name.size());
    const std::size_t end = head.find("\r\n", at + 2);
    // A name followed by nothing before the line end gives start >= end, so an empty value.
    return start == std::string::npos || start >= end ? std::string() : head.substr(start, end - start);
}

bool sendAll(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL makes a peer that has gone away fail with EPIPE instead of raising SIGPIPE
        // in the fuzz process.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void quietProcess() {
    // Registering only when "dez" is absent lets the call repeat, since spdlog throws on a
    // duplicate logger name.
    if (spdlog::get("dez") == nullptr) {
        auto logger = std::make_shared<spdlog::logger>("dez", std::make_shared<spdlog::sinks::null_sink_mt>());
        logger->set_level(spdlog::level::trace);
        spdlog::register_logger(logger);
    }
    // With no stream buffer, std::cerr sets badbit and drops every write.
    std::cerr.rdbuf(nullptr);
}

void createSettings(const std::string& json) {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp rewrites the XXXXXX in place.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vppcmd-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    const std::string path = pattern + "/dez.conf";
    // The temporary stream is flushed and closed at the end of this statement, before
    // createInstance opens the file.
    std::ofstream(path) << json;
    orvvpp::data::SettingData::createInstance(path);
    std::remove(path.c_str());
    ::rmdir(pattern.c_str());
}

struct LoopbackLogger::Connection {
    int fd = -1;
    std::string buffer;
    bool continueSent = false;
};

// The address is zero-initialised, so port 0 makes the kernel choose a free port, which
// getsockname then reads back.
LoopbackLogger::LoopbackLogger() {
    _listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (_listenFd < 0 || ::bind(_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(_listenFd, 16) != 0 || ::getsockname(_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on the loopback interface");
    }
    _port = ntohs(address.sin_port);
    // The thread starts last, so run sees _listenFd already open.
    _thread = std::thread([this] { run(); });
}

LoopbackLogger::~LoopbackLogger() {
    _stop = true;
    _thread.join();
    ::close(_listenFd);
}

std::string LoopbackLogger::url() const { return "http://127.0.0.1:" + std::to_string(_port) + "/"; }

void LoopbackLogger::reply(const std::string& body) {
    std::lock_guard<std::mutex> lock(_mutex);
    _body = body;
}

std::string LoopbackLogger::currentReply() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _body;
}

void LoopbackLogger::run() {
    std::vector<std::unique_ptr<Connection>> connections;
    while (!_stop) {
        // Index 0 is always the listener, and index i is connections[i - 1]; the list is rebuilt
        // on each pass because connections come and go.
        std::vector<pollfd> fds{{_listenFd, POLLIN, 0}};
        for (const auto& c : connections) {
            fds.push_back({c->fd, POLLIN, 0});
        }
        // A timeout, EINTR or error just loops back to check _stop.
        if (::poll(fds.data(), fds.size(), POLL_MS) <= 0) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                connections.push_back(std::make_unique<Connection>());
                connections.back()->fd = fd;
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            Connection& c = *connections[i - 1];
            char chunk[65536];
            const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                c.buffer.append(chunk, static_cast<std::size_t>(n));
            }
            // Closing only marks fd as -1; entries are erased after the loop so that fds indexes
            // keep matching connections.
            if (n == 0 || (n < 0 && errno != EINTR) || !serveBuffered(c)) {
                ::close(c.fd);
                c.fd = -1;
            }
        }
        for (auto it = connections.begin(); it != connections.end();) {
            it = (*it)->fd < 0 ? connections.erase(it) : it + 1;
        }
    }
    for (const auto& c : connections) {
        ::close(c->fd);
    }
}

// Answers every complete request in the buffer, which covers pipelined ones, and keeps partial
// data for later; returns false only when a send fails.
bool LoopbackLogger::serveBuffered(Connection& c) {
    while (true) {
        const std::size_t headEnd = c.buffer.find("\r\n\r\n");
        if (headEnd == std::string::npos) {
            return true;
        }
        const std::string head = c.buffer.substr(0, headEnd + 2);
        // A missing Content-Length gives strtoul of "" = 0, so an empty body. A blank line at
        // offset 40 with length 12 gives total 56.
        const std::size_t total = headEnd + 4 + std::strtoul(headerValue(head, "content-length:").c_str(), nullptr, 10);
        if (c.buffer.size() < total) {
            // 100 Continue is sent at most once per request, so a client holding its body back
            // sends it; continueSent resets once the request is consumed.
            if (!c.continueSent && headerValue(head, "expect:") == "100-continue") {
                c.continueSent = true;
                return sendAll(c.fd, "HTTP/1.1 100 Continue\r\n\r\n");
            }
            return true;
        }
        c.buffer.erase(0, total);
        c.continueSent = false;
        // The body is copied under the mutex, so a reply() from another thread changes only later
        // answers.
        const std::string body = currentReply();
        if (!sendAll(c.fd, "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body)) {
            return false;
        }
    }
}

}  // namespace vppcmd_fuzz
