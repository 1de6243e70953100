// The one place that puts the "[file:line]" prefix on log lines; any thread, no state.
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

// The file's base name and the line of the call, for a format that begins with "[{}:{}]".
#define DEZ_LOC ::orvvpp::wire::logFileBaseName(__FILE__), __LINE__

// A log format (a string literal, or adjacent ones) with the "[file:line]" prefix in front:
//   _logger->info(DEZ_AT("  reload : needs a restart: {}"), names);
// logs "[dez_cmd_reload.cpp:91]  reload : needs a restart: ...". The prefix joins the literal at
// compile time, so the format is still checked against its arguments.
#define DEZ_AT(format) "[{}:{}]" format, DEZ_LOC
