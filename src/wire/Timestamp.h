// The UTC time stamp that server messages and reports carry.
#pragma once

#include <sys/time.h>

#include <string>

namespace orvvpp::wire {

// "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ" of `now` in UTC; empty when the time has no calendar
// date. Safe on any thread.
std::string getTimestamp(const timeval& now);

}  // namespace orvvpp::wire
