// One report of the daemon's figures and its three forms: JSON, Prometheus text, a log line.
#pragma once

#include <cstdint>
#include <string>

#include "stats/LatencyHistogram.h"
#include "stats/StatsCounters.h"
#include "store/ResultStore.h"

namespace orvvpp::stats {

// Built by the main loop for one report; a plain value.
struct StatsReport {
    StatsCounters::Totals totals;
    LatencyHistogram::Summary logger;  // the last interval only
    uint64_t connects = 0;
    uint64_t losses = 0;
    uint64_t dropped = 0;
    uint64_t refused = 0;  // results the broker refused
    uint64_t selftestFailures = 0;  // start-up checks of libmosquitto that found a mismatch
    std::string broker;
    uint64_t periodic = 0;
    uint64_t waiting = 0;
    uint64_t workersBusy = 0;
    uint64_t workersMax = 0;
    uint64_t rssKib = 0;
    uint64_t uptime = 0;  // seconds
    std::string timestamp;
    std::string version;
    bool storeOn = false;  // store.path set: the store's figures are part of the report
    store::Figures store;

    // One compact JSON object, keys in byte order; "malformed" only when not 0, "store" only
    // while it is on.
    std::string toJson() const;
    // The text exposition format, with # HELP and # TYPE lines: counters end in _total.
    std::string toPrometheus() const;
    // key=value pairs, separated by blanks, for the log.
    std::string toLogLine() const;
};

// The resident set of this process in KiB; 0 when /proc cannot tell.
uint64_t residentKib();

}  // namespace orvvpp::stats
