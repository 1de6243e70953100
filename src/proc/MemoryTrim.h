// Giving the memory that a burst of commands freed back to the system, once the burst is over.
#pragma once

#include <chrono>
#include <cstddef>

namespace orvvpp::proc {

// Main thread only. glibc keeps freed memory in its arenas for reuse; after a burst of large
// commands that can stay resident for good. The main loop reports each pass here, and the
// memory is trimmed once when work has gone quiet after commands ran.
class MemoryTrim {
public:
    using Clock = std::chrono::steady_clock;
    // Trims at most this often, so that a steady trickle of commands does not pay for it.
    static constexpr std::chrono::seconds MIN_INTERVAL{10};

    // `started`: commands started by this pass; `quiet`: nothing runs or waits now.
    // True when it trimmed.
    bool afterPass(std::size_t started, bool quiet, Clock::time_point now);

    // Gives malloc's free memory back now (nothing under a sanitizer's own allocator).
    static void trimNow();

private:
    std::size_t _startedSinceTrim = 0;
    Clock::time_point _lastTrim{};
};

}  // namespace orvvpp::proc
