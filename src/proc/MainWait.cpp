// The main thread's wait: a signalfd for the served signals and an eventfd for wake-ups,
// both watched by one ppoll.
#include "proc/MainWait.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <thread>

namespace orvvpp::proc {

sigset_t MainWait::servedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) {
        sigaddset(&set, signalNumber);
    }
    return set;
}

MainWait::~MainWait() { close(); }

bool MainWait::open() {
    if (isOpen()) {
        return true;
    }
    const sigset_t served = servedSignals();
    sigset_t previous;
    // The signals must be blocked before the signalfds exist. Otherwise a SIGTERM arriving in
    // between would take its default action instead of waiting in the fd.
    if (pthread_sigmask(SIG_BLOCK, &served, &previous) != 0) {
        return false;
    }
    // Non-blocking, so a read after ppoll can never hang.
    _eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // Each descriptor is made only when the one before succeeded, so a negative `_stopFd` covers
    // every failure.
    _signalFd = _eventFd >= 0 ? signalfd(-1, &served, SFD_CLOEXEC | SFD_NONBLOCK) : -1;
    _stopFd = _signalFd >= 0 ? signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK) : -1;
    if (_stopFd < 0) {
        // errno is saved because the close() calls below may overwrite it.
        const int error = errno;
        for (int* fd : {&_signalFd, &_eventFd}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        errno = error;
        return false;
    }
    // The old mask is kept only on success, for close() to restore.
    _previousMask = previous;
    return true;
}

void MainWait::close() {
    if (!isOpen()) {
        return;
    }
    ::close(_signalFd);
    ::close(_stopFd);
    ::close(_eventFd);
    _signalFd = -1;
    _stopFd = -1;
    _eventFd = -1;
    pthread_sigmask(SIG_SETMASK, &_previousMask, nullptr);
}

void MainWait::notify() {
    // Each write adds 1 to the eventfd counter, so several notifies before a wait fold into one
    // wake-up.
    const uint64_t one = 1;
    // Only EAGAIN can fail here (the counter near its limit), and then a wake is pending anyway.
    [[maybe_unused]] const ssize_t written = ::write(_eventFd, &one, sizeof one);
}

MainWait::Woken MainWait::waitUntil(Clock::time_point deadline, int& signalNumber) {
    for (;;) {
        pollfd fds[2] = {{_signalFd, POLLIN, 0}, {_eventFd, POLLIN, 0}};
        timespec timeout{};
        const timespec* limit = nullptr;
        // A max deadline passes a null timeout, so ppoll waits without limit. A deadline already
        // past leaves the timeout at zero and ppoll returns at once.
        if (deadline != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
            if (left.count() > 0) {
                timeout.tv_sec = static_cast<std::time_t>(left.count() / 1000000000);
                timeout.tv_nsec = static_cast<long>(left.count() % 1000000000);
            }
            limit = &timeout;
        }
        // The null mask keeps the served signals blocked during the poll: they arrive only through
        // the signalfd.
        const int ready = ppoll(fds, 2, limit, nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Only a shortage of kernel memory gets here: try again shortly rather than spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        bool notified = false;
        if ((fds[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            // One read returns the whole counter and resets it to zero, consuming every pending
            // notification at once.
            notified = ::read(_eventFd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
        }
        if ((fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            // One signal is taken per call; others still pending stay readable for the next wait.
            if (::read(_signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                signalNumber = static_cast<int>(info.ssi_signo);
                return Woken::Signal;
            }
        }
        if (notified) {
            return Woken::Notified;
        }
        // When descriptors were ready but neither read delivered anything, the wait goes on unless
        // the deadline has passed; with a max deadline, now() never reaches it.
        if (ready == 0 || Clock::now() >= deadline) {
            return Woken::Deadline;
        }
    }
}

}  // namespace orvvpp::proc
