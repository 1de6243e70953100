// What the main thread sleeps on between its steps: SIGINT and SIGTERM, and wake-ups from
// other threads. Nothing else wakes it, so an idle daemon costs no CPU.
#pragma once

#include <chrono>
#include <csignal>

namespace orvvpp {

// open() blocks SIGINT and SIGTERM in the calling thread, which must be the main thread
// before any other thread starts: every later thread inherits the block, so the two signals
// are only ever taken by waitUntil, never by a handler that interrupts some other code.
// notify() may be called from any thread; everything else belongs to the thread that opened.
class MainWait {
public:
    using Clock = std::chrono::steady_clock;

    // Why waitUntil returned. A signal outranks a notification, which outranks the deadline.
    enum class Woken { Signal, Notified, Deadline };

    MainWait() = default;
    // Restores the signal mask that open() changed.
    virtual ~MainWait();
    MainWait(const MainWait&) = delete;
    MainWait& operator=(const MainWait&) = delete;

    // False (errno set) when the wait could not be set up; the mask is then unchanged.
    bool open();
    bool isOpen() const { return _signalFd >= 0; }
    // Readable while a stop signal is pending (-1 when not open); for polling only.
    int signalDescriptor() const { return _signalFd; }
    // Ends the current waitUntil at once, or the next one when none is in progress.
    void notify();
    // Sleeps until SIGINT or SIGTERM arrives (its number goes to `signalNumber`), notify()
    // is called, or `deadline` passes. Notifications made up to the return are consumed.
    Woken waitUntil(Clock::time_point deadline, int& signalNumber);

    // The signals that open() blocks.
    static sigset_t stopSignals();

private:
    void close();

    int _signalFd = -1;
    int _eventFd = -1;
    sigset_t _previousMask{};
};

}  // namespace orvvpp
