// What the main thread sleeps on between its steps: the signals the daemon serves (SIGINT and
// SIGTERM stop it, SIGHUP, SIGUSR1 and SIGUSR2 do not), and wake-ups from other threads.
// Nothing else wakes it, so an idle daemon costs no CPU.
#pragma once

#include <chrono>
#include <csignal>

namespace orvvpp::proc {

// open() blocks the served signals in the calling thread, which must be the main thread
// before any other thread starts: every later thread inherits the block, so these signals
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
    // Readable while SIGINT or SIGTERM is pending, and only then (-1 when not open): a SIGHUP
    // during a long start must not read as a stop. For polling only; waitUntil takes the signal.
    int stopDescriptor() const { return _stopFd; }
    // Ends the current waitUntil at once, or the next one when none is in progress.
    void notify();
    // Sleeps until a served signal arrives (its number goes to `signalNumber`), notify()
    // is called, or `deadline` passes. Notifications made up to the return are consumed.
    Woken waitUntil(Clock::time_point deadline, int& signalNumber);

    // The signals that open() blocks and waitUntil takes.
    static sigset_t servedSignals();
    // True for SIGINT and SIGTERM, which end the daemon.
    static bool isStopSignal(int signalNumber) { return signalNumber == SIGINT || signalNumber == SIGTERM; }

private:
    void close();

    int _signalFd = -1;
    int _stopFd = -1;  // a second view of the stop signals, never read
    int _eventFd = -1;
    sigset_t _previousMask{};
};

}  // namespace orvvpp::proc
