// Logger request times of one report interval: a fixed histogram, lock-free on the record side.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace orvvpp::stats {

// Shared by every worker (record) and the main loop (take). Bucket 0 holds times under 1 µs,
// bucket i > 0 those from 2^(i-1) to 2^i - 1 µs; the last one also everything longer. Counts
// and the maximum are relaxed atomics: a time recorded while take runs lands in this interval
// or the next, never nowhere.
class LatencyHistogram {
public:
    static constexpr int BUCKETS = 40;

    struct Summary {
        uint64_t count = 0;
        double p50Ms = 0;
        double p99Ms = 0;
        double maxMs = 0;
    };

    LatencyHistogram() = default;
    virtual ~LatencyHistogram() = default;
    LatencyHistogram(const LatencyHistogram&) = delete;
    LatencyHistogram& operator=(const LatencyHistogram&) = delete;

    void record(std::chrono::microseconds time);
    // The interval's figures, and a new interval from here. A quantile is the upper end of its
    // bucket, never more than the maximum; all are 0 for an interval without a time.
    Summary take();
    // The same figures of the interval so far, which goes on.
    Summary peek() const;

    static int bucketOf(uint64_t micros);

private:
    static Summary summarize(const std::array<uint64_t, BUCKETS>& counts, uint64_t maxMicros);

    std::array<std::atomic<uint64_t>, BUCKETS> _counts{};
    std::atomic<uint64_t> _maxMicros{0};
};

}  // namespace orvvpp::stats
