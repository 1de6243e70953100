// Logger request times: buckets, quantiles of one interval, and the start of the next.
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stats/LatencyHistogram.h"

using orvvpp::stats::LatencyHistogram;
using std::chrono::microseconds;

TEST(LatencyHistogramTest, BucketsArePowersOfTwoWithTheLastTakingTheRest) {
    struct Case {
        uint64_t micros;
        int bucket;
    };
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 2}, Case{4, 3}, Case{1023, 10}, Case{1024, 11},
                          Case{~uint64_t{0}, LatencyHistogram::BUCKETS - 1}}) {
        EXPECT_EQ(LatencyHistogram::bucketOf(c.micros), c.bucket) << c.micros;
    }
}

TEST(LatencyHistogramTest, QuantilesAreTheUpperEndOfTheirBucketCappedAtTheMaximum) {
    struct Case {
        std::vector<int64_t> micros;
        double p50, p99, max;
    };
    const std::vector<Case> cases = {
        {{}, 0, 0, 0},
        // One time: every figure is that time, not its bucket's end.
        {{2100}, 2.1, 2.1, 2.1},
        {std::vector<int64_t>(99, 300), 0.3, 0.3, 0.3},
        // Three fast, one slow: the median is the fast bucket's end, the 99th the slow one.
        {{300, 300, 300, 1500000}, 0.511, 1500.0, 1500.0},
        {{400, 300, 70000, 300, 300, 300, 300, 300, 300, 300}, 0.511, 70.0, 70.0},
        {{-5, 0}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        LatencyHistogram histogram;
        for (const int64_t m : c.micros) {
            histogram.record(microseconds(m));
        }
        const auto s = histogram.take();
        EXPECT_EQ(s.count, c.micros.size());
        EXPECT_DOUBLE_EQ(s.p50Ms, c.p50) << c.micros.size();
        EXPECT_DOUBLE_EQ(s.p99Ms, c.p99) << c.micros.size();
        EXPECT_DOUBLE_EQ(s.maxMs, c.max) << c.micros.size();
    }
}

TEST(LatencyHistogramTest, TakeStartsANewIntervalAndPeekDoesNot) {
    LatencyHistogram histogram;
    histogram.record(microseconds(5000));
    EXPECT_DOUBLE_EQ(histogram.peek().maxMs, 5.0);
    EXPECT_DOUBLE_EQ(histogram.take().maxMs, 5.0);
    const auto next = histogram.take();
    EXPECT_EQ(next.count, 0u);
    EXPECT_EQ(next.maxMs, 0.0);
    EXPECT_EQ(next.p99Ms, 0.0);
}

// Workers record while the main loop takes: every time lands in exactly one interval.
TEST(LatencyHistogramTest, ConcurrentRecordsAreNeitherLostNorCountedTwice) {
    LatencyHistogram histogram;
    constexpr int THREADS = 4;
    constexpr int EACH = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&histogram, t] {
            for (int i = 0; i < EACH; ++i) {
                histogram.record(microseconds(i * (t + 1)));
            }
        });
    }
    uint64_t counted = 0;
    for (int i = 0; i < 100; ++i) {
        counted += histogram.take().count;
    }
    for (auto& thread : threads) {
        thread.join();
    }
    counted += histogram.take().count;
    EXPECT_EQ(counted, uint64_t{THREADS} * EACH);
}
