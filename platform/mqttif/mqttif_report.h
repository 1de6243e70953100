// The MQTT layer's report lines and their deferral; included through mqttif_internal.h.
#pragma once

#include <mosquitto.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

namespace mqttif {

using Clock = std::chrono::steady_clock;


// Levels of the report sink (mqttif_setReport), in the application log's numbering.
constexpr int REPORT_INFO = 2;
constexpr int REPORT_WARNING = 3;
constexpr int REPORT_ERROR = 4;

// One line on stderr per event, written by one call so that lines of different threads do not
// mix, and handed to the report sink when one is set. `report` is a warning.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void reportAt(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The link's return and other news that needs no action.
void reportInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
// While one lives on a thread, that thread's lines reach the report sink only when the
// outermost one ends: declared just before a lock of the layer, it keeps the sink out of it.
// It holds back the done function's calls as well.
class DeferredReports {
public:
    DeferredReports();
    ~DeferredReports();
    DeferredReports(const DeferredReports&) = delete;
    DeferredReports& operator=(const DeferredReports&) = delete;

private:
    DeferredDone _done;  // ends after the lines: the calls come after them
};

// Reports `why` and returns -1.
int fail(const char* why);
// The library's own text for `rc`; a failed system call is described by errno instead.
std::string errorText(int rc);
// Local wall-clock time as HH:MM:SS.
std::string clockTime();

// Every function handed to libmosquitto runs its body through this: an exception must not
// unwind into C, so it is logged and whatever the callback was handling is dropped.
template <typename Body>
void guarded(const char* callback, Body&& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        report("%s: %s; its event is dropped", callback, e.what());
    } catch (...) {
        report("%s: unknown exception; its event is dropped", callback);
    }
}

// Keeps a failure that repeats unchanged to one line a minute, with its count. Each text is
// followed on its own, so brokers of a list that fail in turn do not defeat it. Used by the
// network thread only.
class FailureLog {
public:
    // Writes `line` unless the same line was written less than a minute ago; true when written.
    bool write(const std::string& line, Clock::time_point now);

private:
    static constexpr std::size_t MAX_FOLLOWED_LINES = 64;
    struct Entry {
        Clock::time_point at;
        unsigned held;
    };
    std::unordered_map<std::string, Entry> _lines;
};

}  // namespace mqttif
