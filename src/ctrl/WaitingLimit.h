// The bound on commands received and not yet started (max_waiting).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

namespace orvvpp::ctrl {

// Owned by dez_cmd. judge runs on the MQTT library's thread for every message, so below the
// bound it is a comparison; only a message beyond it is parsed. _max is atomic (a reload
// sets it); the warning's state is guarded by _mutex.
class WaitingLimit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds WARNING_INTERVAL{1};

    explicit WaitingLimit(int32_t maxWaiting);
    virtual ~WaitingLimit() = default;

    // Fetches the logger named "dez"; before it, judge takes every message.
    void init();
    // True when `message` is to be taken with `waiting` commands waiting already: below the
    // bound, or a stop or a hello ack, which change no device and end work. Otherwise
    // `reply` receives the failure reply of an unknown command (empty for a text that is no
    // command) and the refusal is counted for the next warning.
    bool admits(const std::string& message, std::size_t waiting, std::string& reply);
    // Warns of the refusals not yet reported, at most once per WARNING_INTERVAL.
    void report(Clock::time_point now);
    int32_t bound() const { return _max.load(); }
    // A new bound, at least 1; the commands already waiting stay.
    void setBound(int32_t maxWaiting);

private:
    std::atomic<int32_t> _max;
    std::shared_ptr<spdlog::logger> _logger;  // set by init before the first message
    std::mutex _mutex;
    std::size_t _unreported = 0;      // guarded by _mutex
    Clock::time_point _lastWarning{};  // guarded by _mutex
};

}  // namespace orvvpp::ctrl
