// The wait queue tests' command texts and their clock, set by the test thread.
#pragma once

#include <atomic>
#include <ctime>
#include <string>

namespace vppcmd_test {

// The time PeriodicData reads once a test sets fakeNow as its source.
inline std::atomic<std::time_t> g_now{1000};
inline std::time_t fakeNow() { return g_now.load(); }

inline std::string entry(const std::string& members) { return "{\"order\":[{" + members + "}]}"; }
inline std::string oneShot(int number) {
    return entry("\"commandtype\":\"ReadFromEchonetDevice\",\"number\":" + std::to_string(number));
}
inline std::string periodic(int number, int seconds) {
    return entry("\"commandtype\":\"ReadFromEchonetDevice\",\"number\":" + std::to_string(number) +
                 ",\"period\":" + std::to_string(seconds));
}

}  // namespace vppcmd_test
