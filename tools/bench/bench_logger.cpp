// Logger-service stand-in for the benchmark: answers every POST at once with one fixed
// commandResponse, over HTTP/1.1 with keep-alive, on one epoll thread. It does no work per
// request beyond reading it, so it is never what limits the daemon.
//
// Usage: bench_logger PORT_FILE [TIMES_FILE]
//   Listens on a free loopback port and writes it to PORT_FILE. With TIMES_FILE, appends to it
//   one line per request: when the whole request had come (CLOCK_MONOTONIC ns), written out
//   after each round of the loop so that a reader sees it at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_map>

namespace {

const std::string BODY =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<commandResponse id=\"LG01_0\" loggerId=\"LG01\" plantId=\"PL01\">\n"
    "  <status>SUCCESS</status>\n"
    "  <responseData>\n"
    "    <p x=\"1\">0x0BB8</p>\n"
    "  </responseData>\n"
    "</commandResponse>\n";
const std::string REPLY = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                          std::to_string(BODY.size()) + "\r\n\r\n" + BODY;
const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
// A request head larger than this is not from the daemon: the connection is closed.
constexpr std::size_t MAX_HEAD = 64 * 1024;

volatile std::sig_atomic_t g_stop = 0;

long long nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void onSignal(int) { g_stop = 1; }

struct Connection {
    std::string in;
    std::string out;
    bool continued = false;
};

// Case-insensitive search of a header's value in the request head; empty when absent.
std::string headerValue(const std::string& head, const char* name) {
    const std::size_t nameLength = std::strlen(name);
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        const std::size_t start = pos + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::size_t lineEnd = end == std::string::npos ? head.size() : end;
        if (lineEnd - start > nameLength && head[start + nameLength] == ':' &&
            strncasecmp(head.c_str() + start, name, nameLength) == 0) {
            std::size_t v = start + nameLength + 1;
            while (v < lineEnd && head[v] == ' ') {
                ++v;
            }
            return head.substr(v, lineEnd - v);
        }
        pos = end;
    }
    return std::string();
}

// Consumes every complete request in `c.in` and queues one reply for each. False when the
// input cannot be a request from the daemon.
bool serve(Connection& c) {
    for (;;) {
        const std::size_t headEnd = c.in.find("\r\n\r\n");
        if (headEnd == std::string::npos) {
            return c.in.size() <= MAX_HEAD;
        }
        const std::string head = c.in.substr(0, headEnd);
        const std::string length = headerValue(head, "Content-Length");
        char* end = nullptr;
        const unsigned long bodyLength = length.empty() ? 0 : std::strtoul(length.c_str(), &end, 10);
        if (!length.empty() && (end == nullptr || *end != '\0')) {
            return false;
        }
        if (c.in.size() < headEnd + 4 + bodyLength) {
            if (!c.continued && strcasecmp(headerValue(head, "Expect").c_str(), "100-continue") == 0) {
                c.out += CONTINUE;
                c.continued = true;
            }
            return true;
        }
        c.in.erase(0, headEnd + 4 + bodyLength);
        c.continued = false;
        c.out += REPLY;
    }
}

// Writes what the socket takes now. False when the peer is gone.
bool flush(int fd, Connection& c) {
    while (!c.out.empty()) {
        const ssize_t n = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        c.out.erase(0, static_cast<std::size_t>(n));
    }
    return true;
}

int listenOnLoopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1024) != 0) {
        std::perror("bench_logger: listen");
        return -1;
    }
    return fd;
}

int portOf(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: bench_logger PORT_FILE [TIMES_FILE]\n");
        return 2;
    }
    std::FILE* times = nullptr;
    if (argc == 3 && (times = std::fopen(argv[2], "a")) == nullptr) {
        std::perror("bench_logger: times file");
        return 1;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    const int listener = listenOnLoopback();
    if (listener < 0) {
        return 1;
    }
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    {
        std::ofstream(std::string(argv[1]) + ".tmp") << portOf(listener) << "\n";
        std::rename((std::string(argv[1]) + ".tmp").c_str(), argv[1]);
    }

    std::unordered_map<int, Connection> connections;
    unsigned long long served = 0;
    epoll_event events[256];
    char buffer[65536];
    while (g_stop == 0) {
        const int n = ::epoll_wait(ep, events, 256, 200);
        bool stamped = false;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                for (;;) {
                    const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (client < 0) {
                        break;
                    }
                    const int one = 1;
                    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                    epoll_event cev{};
                    cev.events = EPOLLIN | EPOLLRDHUP;
                    cev.data.fd = client;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, client, &cev);
                    connections[client];
                }
                continue;
            }
            Connection& c = connections[fd];
            bool alive = true;
            if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                for (;;) {
                    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
                    if (got > 0) {
                        c.in.append(buffer, static_cast<std::size_t>(got));
                        continue;
                    }
                    alive = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                    break;
                }
                const long long at = nowNs();
                const std::size_t before = c.out.size();
                alive = serve(c) && alive;
                const std::size_t replies = (c.out.size() - before) / REPLY.size();
                served += replies;
                for (std::size_t r = 0; times != nullptr && r < replies; ++r) {
                    std::fprintf(times, "%lld\n", at);
                    stamped = true;
                }
            }
            alive = flush(fd, c) && alive;
            if (!alive) {
                ::close(fd);
                connections.erase(fd);
                continue;
            }
            epoll_event cev{};
            cev.events = EPOLLIN | EPOLLRDHUP | (c.out.empty() ? 0u : static_cast<unsigned>(EPOLLOUT));
            cev.data.fd = fd;
            ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
        }
        if (stamped) {
            std::fflush(times);
        }
    }
    if (times != nullptr) {
        std::fclose(times);
    }
    std::fprintf(stderr, "bench_logger: %llu replies\n", served);
    return 0;
}
