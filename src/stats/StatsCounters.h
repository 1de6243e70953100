// The daemon's running counts: commands, results and logger requests, lock-free where they happen.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "stats/LatencyHistogram.h"

namespace orvvpp::stats {

// One per process (instance()), never destroyed, so that a late worker may still count. Every
// member is a relaxed atomic: the counts are read for reports, never to order other memory.
// Counters only grow, from the start of the process.
class StatsCounters {
public:
    enum class LoggerOutcome { Answered, Error, Timeout };

    struct Totals {
        uint64_t received = 0;
        uint64_t refused = 0;
        uint64_t malformed = 0;
        uint64_t results = 0;
        uint64_t failed = 0;
        uint64_t loggerRequests = 0;
        uint64_t loggerErrors = 0;
        uint64_t loggerTimeouts = 0;
    };

    static StatsCounters& instance();

    StatsCounters() = default;
    virtual ~StatsCounters() = default;
    StatsCounters(const StatsCounters&) = delete;
    StatsCounters& operator=(const StatsCounters&) = delete;

    // A message from the server: one with a command element, or one that is empty, no JSON
    // or without a command element.
    void messageTaken(bool holdsCommand);
    // A message refused beyond max_waiting or max_waiting_bytes, or larger than
    // max_command_bytes; `holdsCommand` as for messageTaken.
    void messageRefused(bool holdsCommand);
    // A result about to be handed to the MQTT layer.
    void resultPublished(const std::string& text);
    void loggerRequest(LoggerOutcome outcome, std::chrono::microseconds time);

    Totals totals() const;
    LatencyHistogram& loggerTimes() { return _loggerTimes; }

    // A result with a "status" other than "SUCCESS"; the failure reply carries "FAILURE".
    static bool isFailedResult(const std::string& text);

private:
    static void add(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

    std::atomic<uint64_t> _received{0};
    std::atomic<uint64_t> _refused{0};
    std::atomic<uint64_t> _malformed{0};
    std::atomic<uint64_t> _results{0};
    std::atomic<uint64_t> _failed{0};
    std::atomic<uint64_t> _loggerRequests{0};
    std::atomic<uint64_t> _loggerErrors{0};
    std::atomic<uint64_t> _loggerTimeouts{0};
    LatencyHistogram _loggerTimes;
};

}  // namespace orvvpp::stats
