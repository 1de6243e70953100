// The rate-limited log line of each refusal (any thread; its own mutex).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "front/Request.h"
#include "front/Response.h"

namespace orvvpp::front {

// Writes one warning per refusal, at most `lines` in each `window`; the refusals beyond
// that are counted and their number is logged with the next line that is written, so that a
// flood of bad requests cannot fill the disk and none passes without a trace.
class RefusalLog {
public:
    using Clock = std::chrono::steady_clock;

    RefusalLog(std::shared_ptr<spdlog::logger> logger, std::size_t lines = 10,
               std::chrono::milliseconds window = std::chrono::seconds(10));

    // Logs (or counts) the refusal of `request` (its command may be empty) with `response`.
    // True when a line was written.
    bool refused(const Request& request, const Response& response, Clock::time_point now = Clock::now());

    // The refusals not written since the last line.
    std::size_t suppressed() const;

private:
    const std::shared_ptr<spdlog::logger> _logger;  // immutable after construction
    const std::size_t _lines;
    const std::chrono::milliseconds _window;
    mutable std::mutex _mutex;
    // Guarded by _mutex.
    Clock::time_point _windowStart{};
    std::size_t _written = 0;
    std::size_t _suppressed = 0;
};

}  // namespace orvvpp::front
