// The daemon's side of systemd's notification protocol: readiness, status, stop and watchdog.
#pragma once

#include <chrono>
#include <string>

namespace orvvpp::proc {

// Tells systemd what the daemon is doing when it runs under a unit of Type=notify. Without
// $NOTIFY_SOCKET it sends nothing. Owned by dez_cmd; used by the main thread only.
class SystemdNotifier {
public:
    using Clock = std::chrono::steady_clock;

    // Reads $NOTIFY_SOCKET and the watchdog interval that systemd passed.
    SystemdNotifier();
    virtual ~SystemdNotifier();

    bool isEnabled() const { return _enabled; }
    void status(const std::string& text);
    // STATUS= only when `text` is not empty and differs from the status sent last.
    void statusIfChanged(const std::string& text);
    // READY=1: the session is open and the main loop starts; the watchdog runs from here.
    void ready(const std::string& statusText);
    void stopping(const std::string& statusText);
    // RELOADING=1, with the monotonic time that systemd wants beside it: a reload has begun.
    void reloading();
    // READY=1 again: the reload is over, applied or refused as `statusText` says.
    void reloaded(const std::string& statusText);

    // Time between two watchdog pings: half the interval systemd allows, so that one late
    // wake-up does not trip it. Zero when the watchdog is off.
    std::chrono::microseconds watchdogPeriod() const { return _watchdogPeriod; }
    // When the main loop must ping next at the latest; Clock::time_point::max() when no ping
    // is due (watchdog off, or not ready yet).
    Clock::time_point nextWatchdog() const { return _nextPing; }
    // Sends WATCHDOG=1 when `now` has reached nextWatchdog().
    void pingWatchdogIfDue(Clock::time_point now = Clock::now());

private:
    void send(const std::string& state);

    bool _enabled = false;
    std::chrono::microseconds _watchdogPeriod{0};
    Clock::time_point _nextPing = Clock::time_point::max();
    bool _failureLogged = false;
    std::string _lastStatus;
};

}  // namespace orvvpp::proc
