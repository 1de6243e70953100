// Logger request times: recording into power-of-two buckets and the interval's quantiles.
#include "stats/LatencyHistogram.h"

#include <algorithm>

namespace orvvpp::stats {

namespace {

double millis(uint64_t micros) { return static_cast<double>(micros) / 1000.0; }

// The upper end of bucket `index` in µs.
uint64_t bucketTop(int index) { return index == 0 ? 0 : (uint64_t{1} << index) - 1; }

}  // namespace

// The bucket is the count of significant bits: 0 → 0, 1 → 1, 5 (binary 101) → 3, 1000 → 10; times
// of 2^39 µs or more all land in bucket 39.
int LatencyHistogram::bucketOf(uint64_t micros) {
    int width = 0;
    while (micros != 0) {
        ++width;
        micros >>= 1;
    }
    return std::min(width, BUCKETS - 1);
}

void LatencyHistogram::record(std::chrono::microseconds time) {
    // A negative duration is counted as 0 µs, in bucket 0.
    const uint64_t micros = static_cast<uint64_t>(std::max<int64_t>(0, time.count()));
    _counts[static_cast<std::size_t>(bucketOf(micros))].fetch_add(1, std::memory_order_relaxed);
    uint64_t seen = _maxMicros.load(std::memory_order_relaxed);
    // Raises the maximum only: a failed compare_exchange_weak reloads `seen`, and the loop ends
    // once the stored value is at least `micros`.
    while (micros > seen && !_maxMicros.compare_exchange_weak(seen, micros, std::memory_order_relaxed)) {
    }
}

LatencyHistogram::Summary LatencyHistogram::take() {
    std::array<uint64_t, BUCKETS> counts{};
    for (std::size_t i = 0; i < counts.size(); ++i) {
        // exchange reads and zeroes each bucket in one step, so no record falls between the read
        // and the reset.
        counts[i] = _counts[i].exchange(0, std::memory_order_relaxed);
    }
    return summarize(counts, _maxMicros.exchange(0, std::memory_order_relaxed));
}

LatencyHistogram::Summary LatencyHistogram::peek() const {
    std::array<uint64_t, BUCKETS> counts{};
    for (std::size_t i = 0; i < counts.size(); ++i) {
        counts[i] = _counts[i].load(std::memory_order_relaxed);
    }
    return summarize(counts, _maxMicros.load(std::memory_order_relaxed));
}

LatencyHistogram::Summary LatencyHistogram::summarize(const std::array<uint64_t, BUCKETS>& counts,
                                                      uint64_t maxMicros) {
    Summary summary;
    for (const uint64_t count : counts) {
        summary.count += count;
    }
    if (summary.count == 0) {
        return summary;
    }
    // The smallest bucket that holds the rank's time; ranks count from 1.
    auto quantile = [&](uint64_t rank) {
        uint64_t seen = 0;
        for (int i = 0; i < BUCKETS; ++i) {
            seen += counts[static_cast<std::size_t>(i)];
            if (seen >= rank) {
                return millis(std::min(bucketTop(i), maxMicros));
            }
        }
        return millis(maxMicros);
    };
    // Ranks are rounded up: with 10 times, p50 takes rank 5 and p99 rank (990 + 99) / 100 = 10.
    // Were nine in bucket 2 (2–3 µs) and one of 900 µs in bucket 10, p50 is 0.003 ms and p99
    // min(1023, 900) µs, that is 0.9 ms.
    summary.p50Ms = quantile((summary.count + 1) / 2);
    summary.p99Ms = quantile((summary.count * 99 + 99) / 100);
    summary.maxMs = millis(maxMicros);
    return summary;
}

}  // namespace orvvpp::stats
