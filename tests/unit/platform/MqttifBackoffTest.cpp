// The pauses between rounds of connection attempts: their steps, their spread, and what they do
// to a fleet of gateways that lost their broker at the same moment. No threads.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mqttif_config.h"
#include "mqttif_internal.h"

namespace vppcmd_test {
namespace {

using std::chrono::milliseconds;

int defaultMaximum() {
    mqttif::Config defaults;
    std::string error;
    EXPECT_TRUE(mqttif::parseConfig("{}", "memory", defaults, error)) << error;
    return defaults.reconnectMax;
}

struct BackoffCase {
    const char* name;
    int maxSeconds;
    std::vector<int> seconds;  // the steps in a row: the pauses at the top of the spread
};

void PrintTo(const BackoffCase& c, std::ostream* os) { *os << c.name; }

class ReconnectBackoffTest : public testing::TestWithParam<BackoffCase> {};

TEST_P(ReconnectBackoffTest, TriplesUpToTheMaximumAndStartsAgainAfterAReset) {
    mqttif::ReconnectBackoff backoff(GetParam().maxSeconds);
    for (int expected : GetParam().seconds) {
        EXPECT_EQ(backoff.next(1.0), milliseconds(expected * 1000));
    }
    backoff.reset();
    EXPECT_EQ(backoff.next(1.0), milliseconds(GetParam().seconds.front() * 1000));
}

INSTANTIATE_TEST_SUITE_P(Schedules, ReconnectBackoffTest,
                         testing::Values(BackoffCase{"Default", 10, {6, 10, 10}},
                                         BackoffCase{"HalfAMinute", 30, {6, 18, 30, 30}},
                                         BackoffCase{"FirstWindowAsMaximum", 6, {6, 6}},
                                         BackoffCase{"SmallMaximum", 3, {3, 3}},
                                         BackoffCase{"OneSecond", 1, {1, 1, 1}},
                                         BackoffCase{"LargestMaximum", 3600,
                                                     {6, 18, 54, 162, 486, 1458, 3600, 3600}}),
                         [](const testing::TestParamInfo<BackoffCase>& info) { return std::string(info.param.name); });

// Below the maximum a pause may fall anywhere in its step, from nothing to the whole step; at
// the maximum, in its second half.
TEST(ReconnectBackoffSpreadTest, FullBelowTheMaximumAndTheUpperHalfAtIt) {
    for (double r : {0.0, 0.1, 0.5, 0.9, 0.999999}) {
        mqttif::ReconnectBackoff backoff(60);
        for (int step : {6, 18, 54}) {
            EXPECT_EQ(backoff.next(r), milliseconds(std::llround(step * r * 1000.0))) << r;
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(backoff.next(r), milliseconds(std::llround(60 * (0.5 + 0.5 * r) * 1000.0))) << r;
        }
    }
    mqttif::ReconnectBackoff backoff(60);
    EXPECT_EQ(backoff.next(-1.0), milliseconds(0));
    EXPECT_EQ(backoff.next(2.0), milliseconds(18000));
}

// A thousand gateways at the default maximum lose their broker together; it comes back after a
// while. Counted on the pauses alone, as drawn by the layer's own generator, for several seeds:
// the first attempt of each gateway after the return, in any window of one second, and the last
// of them. A broker restart, the most common outage, is among the short ones.
TEST(ReconnectBackoffFleetTest, AFleetReturnsSpreadAndSoonAfterEveryOutageLength) {
    constexpr int FLEET = 1000;
    constexpr std::size_t PEAK = 250;
    constexpr double BACK_WITHIN = 15.0;
    const int maximum = defaultMaximum();
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (unsigned seed : {20261214U, 1U, 2U, 3U, 4U}) {
        std::mt19937 random(seed);
        for (double outage : {0.1, 0.5, 1.0, 3.0, 4.0, 5.0, 5.5, 7.0, 10.0, 30.0, 60.0, 120.0}) {
            std::vector<double> back;
            for (int i = 0; i < FLEET; ++i) {
                mqttif::ReconnectBackoff backoff(maximum);
                double at = 0.0;
                while (at < outage) {
                    at += static_cast<double>(backoff.next(unit(random)).count()) / 1000.0;
                }
                back.push_back(at - outage);
            }
            std::sort(back.begin(), back.end());
            std::size_t busiest = 0;
            for (auto from = back.begin(); from != back.end(); ++from) {
                const auto to = std::upper_bound(from, back.end(), *from + 1.0);
                busiest = std::max(busiest, static_cast<std::size_t>(to - from));
            }
            EXPECT_LE(busiest, PEAK) << "outage of " << outage << " s, seed " << seed;
            EXPECT_LE(back.back(), BACK_WITHIN) << "outage of " << outage << " s, seed " << seed;
            // Each gateway alone: back within one maximum step.
            EXPECT_LE(back.back(), maximum) << "outage of " << outage << " s, seed " << seed;
        }
    }
}

}  // namespace
}  // namespace vppcmd_test
