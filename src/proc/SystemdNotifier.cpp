// The daemon's side of systemd's notification protocol: readiness, status, stop and watchdog.
#include "proc/SystemdNotifier.h"

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <spdlog/spdlog.h>
#include <systemd/sd-daemon.h>

#include "wire/LogLocation.h"

namespace orvvpp::proc {

SystemdNotifier::SystemdNotifier() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    // An empty $NOTIFY_SOCKET counts as absent, so send() stays silent and no watchdog is armed.
    _enabled = socket != nullptr && socket[0] != '\0';
    uint64_t usec = 0;
    // sd_watchdog_enabled gives the interval in µs and, with 0, leaves the environment as it is;
    // e.g. 20000000 µs gives a ping every 10 s, while an interval under 2 µs would halve to
    // nothing, so the watchdog stays off.
    if (_enabled && sd_watchdog_enabled(0, &usec) > 0 && usec >= 2) {
        _watchdogPeriod = std::chrono::microseconds(usec / 2);
    }
}

SystemdNotifier::~SystemdNotifier() = default;

void SystemdNotifier::status(const std::string& text) {
    // _lastStatus is stored before sending, so statusIfChanged compares with what was last asked
    // for, even when sd_notify failed.
    _lastStatus = text;
    send("STATUS=" + text);
}

void SystemdNotifier::statusIfChanged(const std::string& text) {
    if (_enabled && !text.empty() && text != _lastStatus) {
        status(text);
    }
}

void SystemdNotifier::ready(const std::string& statusText) {
    _lastStatus = statusText;
    send("READY=1\nSTATUS=" + statusText);
    // Only here is the watchdog armed: until ready() and after stopping(), _nextPing stays at max
    // and pingWatchdogIfDue never sends.
    if (_watchdogPeriod.count() > 0) {
        _nextPing = Clock::now() + _watchdogPeriod;
    }
}

void SystemdNotifier::stopping(const std::string& statusText) {
    send("STOPPING=1\nSTATUS=" + statusText);
    _nextPing = Clock::time_point::max();
}

void SystemdNotifier::reloading() {
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // E.g. tv_sec 12 and tv_nsec 345678901 give 12 × 1000000 + 345678 = 12345678 µs.
    const auto usec = static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                      static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
    send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void SystemdNotifier::reloaded(const std::string& statusText) {
    _lastStatus = statusText;
    send("READY=1\nSTATUS=" + statusText);
}

void SystemdNotifier::pingWatchdogIfDue(Clock::time_point now) {
    if (now < _nextPing) {
        return;
    }
    send("WATCHDOG=1");
    // The next ping counts from `now`, not from the due time, so a late call yields one ping
    // rather than a run of catch-up pings.
    _nextPing = now + _watchdogPeriod;
}

void SystemdNotifier::send(const std::string& state) {
    if (!_enabled) {
        return;
    }
    const int result = sd_notify(0, state.c_str());
    // sd_notify returns a negative errno on failure, hence strerror(-result); a zero result is not
    // taken for a failure.
    if (result < 0 && !_failureLogged) {
        // Once: a watchdog ping that keeps failing would fill the log.
        _failureLogged = true;
        if (auto logger = spdlog::get("dez")) {
            logger->warn(DEZ_AT("  sd_notify failed : {} : {}"), std::strerror(-result), state);
            logger->flush();
        }
    }
}

}  // namespace orvvpp::proc
