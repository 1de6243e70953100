// The one place that supplies the "[{}:{}]" file base name and line to log calls.
#pragma once

namespace orvvpp::wire {

// Base name of a source path (the text after the last '/'), computed at compile time.
constexpr const char* logFileBaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    return base;
}

}  // namespace orvvpp::wire

// Use as the first two arguments of a format that begins with "[{}:{}]":
//   _logger->info("[{}:{}]  Start DEZ Application.", DEZ_LOC);
#define DEZ_LOC ::orvvpp::wire::logFileBaseName(__FILE__), __LINE__
