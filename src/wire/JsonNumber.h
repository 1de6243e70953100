// Range-safe conversions of JSON numbers (doubles) to the integers that messages carry.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace orvvpp::wire {

// A JSON "number" as an unsigned 64-bit request number: truncated toward zero; negative
// values give 0, values from 2^64 up and non-finite values give the largest value.
// A plain cast would be undefined behaviour outside the range.
inline uint64_t saturatingJsonToUint64(double value) {
    constexpr double twoPow64 = 18446744073709551616.0;
    if (!std::isfinite(value) || value >= twoPow64) {
        return std::numeric_limits<uint64_t>::max();
    }
    if (value < 0.0) {
        return 0;
    }
    return static_cast<uint64_t>(value);
}

// A JSON number truncated toward zero to a signed 32-bit integer; empty when it is not
// finite or the truncated value does not fit.
inline std::optional<int32_t> truncatedJsonToInt32(double value) {
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    const double truncated = std::trunc(value);
    if (truncated < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
        truncated > static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::nullopt;
    }
    return static_cast<int32_t>(truncated);
}

// A JSON number truncated toward zero and clamped to the signed 32-bit range, for values
// that take part in no decision and so need not reject their message when out of range.
inline int32_t saturatingJsonToInt32(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    const double truncated = std::trunc(value);
    if (truncated <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    if (truncated >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(truncated);
}

}  // namespace orvvpp::wire
