// The daemon's running counts and the test that tells a failed result from a good one.
#include "stats/StatsCounters.h"


namespace orvvpp::stats {

namespace {

// Our results are compact JSON made by our own serialiser: inside a JSON string every quote is
// escaped, so this sequence only ever starts a "status" member.
constexpr const char STATUS_MEMBER[] = "\"status\":\"";
constexpr const char STATUS_SUCCESS[] = "SUCCESS\"";

}  // namespace

StatsCounters& StatsCounters::instance() {
    static StatsCounters* counters = new StatsCounters();
    return *counters;
}

void StatsCounters::messageTaken(bool holdsCommand) { add(holdsCommand ? _received : _malformed); }

void StatsCounters::messageRefused(bool holdsCommand) {
    if (holdsCommand) {
        add(_received);
        add(_refused);
    } else {
        add(_malformed);
    }
}

void StatsCounters::resultPublished(const std::string& text) {
    add(_results);
    if (isFailedResult(text)) {
        add(_failed);
    }
}

void StatsCounters::loggerRequest(LoggerOutcome outcome, std::chrono::microseconds time) {
    add(_loggerRequests);
    if (outcome == LoggerOutcome::Error) {
        add(_loggerErrors);
    } else if (outcome == LoggerOutcome::Timeout) {
        add(_loggerTimeouts);
    }
    _loggerTimes.record(time);
}

StatsCounters::Totals StatsCounters::totals() const {
    Totals t;
    t.received = _received.load(std::memory_order_relaxed);
    t.refused = _refused.load(std::memory_order_relaxed);
    t.malformed = _malformed.load(std::memory_order_relaxed);
    t.results = _results.load(std::memory_order_relaxed);
    t.failed = _failed.load(std::memory_order_relaxed);
    t.loggerRequests = _loggerRequests.load(std::memory_order_relaxed);
    t.loggerErrors = _loggerErrors.load(std::memory_order_relaxed);
    t.loggerTimeouts = _loggerTimeouts.load(std::memory_order_relaxed);
    return t;
}

bool StatsCounters::isFailedResult(const std::string& text) {
    const std::size_t memberLength = sizeof STATUS_MEMBER - 1;
    for (std::size_t at = text.find(STATUS_MEMBER); at != std::string::npos;
         at = text.find(STATUS_MEMBER, at + memberLength)) {
        if (text.compare(at + memberLength, sizeof STATUS_SUCCESS - 1, STATUS_SUCCESS) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace orvvpp::stats
