// The loopback TCP relay of the tests.
#include "TcpRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace vppcmd_test {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // With port 0 the kernel picks a free port; the constructor reads it back with getsockname.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Copies what `from` has to `to` (or drops it); false when `from` is closed or failed.
bool pass(int from, int to, bool drop) {
    // At most 16 KiB per readiness; a larger burst is relayed over several poll rounds.
    char buffer[16384];
    const ssize_t n = read(from, buffer, sizeof buffer);
    // Zero is end of stream and negative is an error; either way the caller closes both sides.
    if (n <= 0) {
        return false;
    }
    if (drop) {
        // Dropped data is still read, so the broker's socket does not fill up and the pair stays
        // open.
        return true;
    }
    for (ssize_t sent = 0; sent < n;) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in
        // the test process; the loop covers partial sends.
        const ssize_t w = send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) {
            return false;
        }
        sent += w;
    }
    return true;
}

}  // namespace

struct TcpRelay::Pair {
    int client;
    int broker;
};

TcpRelay::TcpRelay(int targetPort) : _targetPort(targetPort) {
    _listenFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (_listenFd < 0 || bind(_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(_listenFd, 16) != 0 || getsockname(_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        pipe(_wakeFds) != 0) {
        throw std::runtime_error("cannot set up the TCP relay");
    }
    _port = ntohs(addr.sin_port);
    // Started last, once the port and the wake pipe exist, since run() uses both.
    _thread = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stop = true;
    }
    // Without the wake byte the thread would notice _stop only after its 100 ms poll timeout.
    wake();
    _thread.join();
    close(_listenFd);
    close(_wakeFds[0]);
    close(_wakeFds[1]);
}

void TcpRelay::wake() const {
    const char byte = 1;
    (void)!write(_wakeFds[1], &byte, 1);
}

void TcpRelay::cut(bool refuseNew) {
    std::unique_lock<std::mutex> lock(_mutex);
    _cutPending = true;
    // Reset first, so that an earlier cut's true cannot satisfy this wait; the wake byte makes the
    // relay thread handle the cut without waiting out its poll.
    _cutDone = false;
    _refusing = refuseNew;
    wake();
    _changed.wait(lock, [this] { return _cutDone; });
}

void TcpRelay::acceptAgain() {
    std::lock_guard<std::mutex> lock(_mutex);
    _refusing = false;
}

void TcpRelay::dropToClient(bool drop) {
    std::lock_guard<std::mutex> lock(_mutex);
    _dropping = drop;
}

void TcpRelay::run() {
    std::vector<Pair> pairs;
    const auto closeAll = [&pairs] {
        for (const Pair& p : pairs) {
            close(p.client);
            close(p.broker);
        }
        pairs.clear();
    };
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_stop) {
                break;
            }
            // Handled under the mutex at the top of each pass, before polling, and acknowledged
            // through _cutDone.
            if (_cutPending) {
                closeAll();
                _cutPending = false;
                _cutDone = true;
                _changed.notify_all();
            }
        }
        // Layout the loop below relies on: 0 is the listener, 1 the wake pipe, and pair i takes
        // 2+2i for its client and 3+2i for its broker, so pair 1 uses fds[4] and fds[5].
        std::vector<pollfd> fds = {{_listenFd, POLLIN, 0}, {_wakeFds[0], POLLIN, 0}};
        for (const Pair& p : pairs) {
            fds.push_back({p.client, POLLIN, 0});
            fds.push_back({p.broker, POLLIN, 0});
        }
        // The timeout lets _stop and a pending cut be seen even without a wake byte; a poll error
        // just starts the next pass.
        if (poll(fds.data(), fds.size(), 100) <= 0) {
            continue;
        }
        // Read after the wait, so that a change made meanwhile applies to what poll found.
        bool refusing;
        bool dropping;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            refusing = _refusing;
            dropping = _dropping;
        }
        if (fds[1].revents != 0) {
            char drain[64];
            (void)!read(_wakeFds[0], drain, sizeof drain);
        }
        std::vector<Pair> kept;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const pollfd& c = fds[2 + 2 * i];
            const pollfd& b = fds[3 + 2 * i];
            // Client data always passes; broker data is dropped while `dropping`. Hang-ups and
            // errors also set revents, so read returns zero or less and the pair is closed; if the
            // client side fails, the broker side is not read.
            const bool ok = (c.revents == 0 || pass(pairs[i].client, pairs[i].broker, false)) &&
                            (b.revents == 0 || pass(pairs[i].broker, pairs[i].client, dropping));
            if (ok) {
                kept.push_back(pairs[i]);
            } else {
                close(pairs[i].client);
                close(pairs[i].broker);
            }
        }
        pairs = kept;
        // Accepted after the existing pairs are served, so the new pair is first polled on the
        // next pass.
        if (fds[0].revents != 0) {
            const int client = accept(_listenFd, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            // While refusing, no broker socket is made, so the accepted client is closed at once;
            // a failed connect to the target closes the client the same way.
            const int broker = refusing ? -1 : socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr = loopback(_targetPort);
            if (broker >= 0 && connect(broker, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                pairs.push_back({client, broker});
            } else {
                close(client);
                if (broker >= 0) {
                    close(broker);
                }
            }
        }
    }
    closeAll();
}

}  // namespace vppcmd_test
