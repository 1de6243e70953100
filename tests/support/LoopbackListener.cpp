// The loopback test servers' listening socket and accept loop; the loop runs on the server's thread.
#include "LoopbackListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace vppcmd_test {

namespace {

// Bounds every wait for a client or a peer request.
constexpr int IO_TIMEOUT_SECONDS = 5;

}  // namespace

int bindLoopback(int& port) {
    // SOCK_CLOEXEC keeps the socket out of programs the tests start with exec.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // Binding port 0 lets the kernel choose a free port; getsockname then reads which one it
    // chose.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        close(fd);
        throw std::runtime_error("bind to loopback failed");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

LoopbackListener::LoopbackListener(int backlog) {
    _listenFd = bindLoopback(_port);
    // The pipe's read end becomes readable on stop() and wakes the accept loop's poll.
    if (listen(_listenFd, backlog) != 0 || pipe2(_wakePipe, O_CLOEXEC) != 0) {
        close(_listenFd);
        throw std::runtime_error("cannot start the test server");
    }
}

LoopbackListener::~LoopbackListener() {
    close(_wakePipe[0]);
    close(_wakePipe[1]);
    close(_listenFd);
}

void LoopbackListener::stop() {
    const char stop = 'x';
    // The byte is never read, so the pipe stays readable and a loop started after stop() returns
    // at once as well.
    if (write(_wakePipe[1], &stop, 1) != 1) {
        std::abort();  // the accept loop could never be joined
    }
}

void LoopbackListener::acceptUntilStopped(const std::function<void(int fd)>& onAccept) const {
    pollfd fds[2] = {{_listenFd, POLLIN, 0}, {_wakePipe[0], POLLIN, 0}};
    while (true) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Checked before the listening socket, so stop() wins over connections still waiting to be
        // accepted.
        if (fds[1].revents != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        const int fd = accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept only skips this round; the loop keeps serving.
        if (fd < 0) {
            continue;
        }
        // Both timeouts are set before the socket is handed on, so each handler's blocking recv or
        // send gives up after 5 s.
        const timeval timeout{IO_TIMEOUT_SECONDS, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        onAccept(fd);
    }
}

}  // namespace vppcmd_test
