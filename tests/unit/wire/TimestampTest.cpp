// The UTC time stamp of server messages and reports.
#include <gtest/gtest.h>

#include <string>

#include "wire/Timestamp.h"

namespace {

struct TimestampCase {
    std::string name;
    // Seconds and microseconds since the epoch, as a timeval holds them.
    timeval now;
    std::string expected;
};

class Timestamp : public ::testing::TestWithParam<TimestampCase> {};

TEST_P(Timestamp, IsUtcWithMicroseconds) {
    EXPECT_EQ(orvvpp::wire::getTimestamp(GetParam().now), GetParam().expected);
}

// Microseconds are padded to six digits, so 7 becomes 000007. The epoch and the last microsecond
// of a leap day are also covered, each in UTC with a trailing Z.
INSTANTIATE_TEST_SUITE_P(Times, Timestamp,
                         ::testing::Values(TimestampCase{"SevenMicroseconds", {1767323045, 7},
                                                         "2026-01-02T03:04:05.000007Z"},
                                           TimestampCase{"Epoch", {0, 0}, "1970-01-01T00:00:00.000000Z"},
                                           TimestampCase{"LeapDayLastMicrosecond", {951868799, 999999},
                                                         "2000-02-29T23:59:59.999999Z"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
