// The UTC time stamp that server messages and reports carry.
#include "wire/Timestamp.h"

#include <ctime>
#include <iterator>

#include <fmt/compile.h>
#include <fmt/format.h>

namespace orvvpp::wire {

std::string getTimestamp(const timeval& now) {
    // gmtime_r: several workers build time stamps at once.
    std::tm utc{};
    if (gmtime_r(&now.tv_sec, &utc) == nullptr) {
        return std::string();
    }
    // "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ"; fmt cannot truncate however large the year.
    // Compiled and written into a buffer on the stack: every reply takes one or two stamps.
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), FMT_COMPILE("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z"),
                   static_cast<long long>(utc.tm_year) + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                   utc.tm_sec, static_cast<long>(now.tv_usec));
    return fmt::to_string(text);
}

}  // namespace orvvpp::wire
