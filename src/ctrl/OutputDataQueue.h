// Result texts waiting to be published: those queued while publishing is closed, and the
// replies of the network thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <string>

#include <spdlog/spdlog.h>

namespace orvvpp::ctrl {

// Owned by the Publisher; pushed by any number of threads, popped by whichever publishes, under
// the Publisher's lock.
class OutputDataQueue {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds WARNING_INTERVAL{1};

    OutputDataQueue() = default;
    virtual ~OutputDataQueue() = default;

    void init();
    // The bounds of pushBounded, at least one text; immutable once texts come.
    void setBounds(std::size_t count, std::size_t bytes);
    int32_t push(std::string text);
    // As push; beyond the bounds in count or bytes the oldest texts go, counted, with a warning
    // at most once per WARNING_INTERVAL. For what waits while publishing is closed.
    int32_t pushBounded(std::string text);
    std::string pop();
    // Texts dropped by pushBounded since the start.
    std::size_t dropped();
    // Warns of the drops that no warning counted yet, whatever the interval: when publishing
    // opens or closes, so that the last ones are not left untold.
    void reportDropped();

private:
    // _mutex held: drops the oldest beyond the bounds; returns the drops due for a warning.
    std::size_t trimLocked(Clock::time_point now);
    void warnDropped(std::size_t count);

    std::shared_ptr<spdlog::logger> _logger;
    std::queue<std::string, std::deque<std::string>> _queue;  // guarded by _mutex
    std::size_t _bytes = 0;                                   // guarded by _mutex
    std::size_t _maxCount = SIZE_MAX;                         // immutable once texts come
    std::size_t _maxBytes = SIZE_MAX;                         // immutable once texts come
    std::size_t _dropped = 0;                                 // guarded by _mutex
    std::size_t _unreported = 0;                              // guarded by _mutex
    Clock::time_point _lastWarning{};                         // guarded by _mutex
    std::mutex _mutex;
};

}  // namespace orvvpp::ctrl
