// What the front counts, for statistics (written by the front thread and the answering threads; atomics).
#pragma once

#include <atomic>
#include <cstdint>

namespace orvvpp::front {

// Every member is atomic: written where a request is taken or answered, read by the stats.
struct FrontCounters {
    std::atomic<std::uint64_t> connections{0};   // connections accepted
    std::atomic<std::uint64_t> handled{0};       // requests handed to the handler
    std::atomic<std::uint64_t> succeeded{0};     // of those, answered SUCCESS
    std::atomic<std::uint64_t> failed{0};        // of those, answered FAILURE
    std::atomic<std::uint64_t> refusedBusy{0};   // 503: connections or requests in flight
    std::atomic<std::uint64_t> refusedLarge{0};  // 413
    std::atomic<std::uint64_t> refusedBadRequest{0};  // not XML, wrong root, bad or missing field
    std::atomic<std::uint64_t> refusedOther{0};  // method, path, stopping
    std::atomic<std::uint64_t> inFlight{0};      // a gauge: handed and not yet answered
};

}  // namespace orvvpp::front
