// The three forms of a statistics report, written by hand so that keys and numbers are exact.
#include "stats/StatsReport.h"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace orvvpp::stats {

namespace {

// Milliseconds to the µs, in the shortest form that reads back the same (2.1, not 2.1000000000000001).
double roundedMs(double ms) { return std::round(ms * 1000.0) / 1000.0; }

// A JSON string: quote, backslash and control characters escaped; the slash left as it is,
// so that a broker URI reads as written.
std::string jsonString(const std::string& text) {
    // Bytes of 0x80 and above are copied unchanged, so UTF-8 text passes through; the cast to
    // unsigned char keeps them from reading as negative, and so as control characters.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A label value: backslash, double quote and line feed escaped.
std::string labelValue(const std::string& text) {
    // Only the three escapes the text exposition format defines; other characters, control ones
    // included, are copied as they are.
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

template <typename Value>
void metric(fmt::memory_buffer& out, const char* name, const char* type, const char* help, Value value) {
    // Argument {0}, the name, fills all three lines; a double value prints in fmt's shortest form,
    // so a rounded 2.1 stays 2.1.
    fmt::format_to(std::back_inserter(out), "# HELP vppcmd_{0} {1}\n# TYPE vppcmd_{0} {2}\nvppcmd_{0} {3}\n", name,
                   help, type, value);
}

// A gauge of 1 that carries its value as a label, as Prometheus's *_info metrics do.
void infoMetric(fmt::memory_buffer& out, const char* name, const char* help, const char* label,
                const std::string& value) {
    // Doubled braces are literal: for a value a"b the sample line reads
    // vppcmd_version_info{version="a\"b"} 1.
    fmt::format_to(std::back_inserter(out),
                   "# HELP vppcmd_{0} {1}\n# TYPE vppcmd_{0} gauge\nvppcmd_{0}{{{2}=\"{3}\"}} 1\n", name, help, label,
                   labelValue(value));
}

}  // namespace

std::string StatsReport::toJson() const {
    // The fragment carries its own trailing comma and sits between "failed" and "received",
    // keeping keys in byte order; when empty, "failed" is followed straight by "received".
    const std::string malformed = totals.malformed != 0 ? fmt::format("\"malformed\":{},", totals.malformed) : "";
    // The store object, with its comma, goes between "rss_kib" and "timestamp", where "store"
    // sorts.
    const std::string kept =
        storeOn ? fmt::format("\"store\":{{\"bytes\":{},\"commands\":{},\"errors\":{},\"results\":{}}},", store.bytes,
                              store.commands, store.errors, store.results)
                : "";
    // Braces are doubled where literal; the arguments follow the keys in the same order, so a new
    // key needs its text and its argument placed at the same spot. The outbox's dropped figure
    // adds the store's drops, as the other two forms do.
    return fmt::format(
        "{{\"commands\":{{\"failed\":{},{}\"received\":{},\"refused\":{}}},"
        "\"link\":{{\"broker\":{},\"connects\":{},\"losses\":{},\"selftest_failures\":{}}},"
        "\"logger\":{{\"errors\":{},\"max_ms\":{},\"p50_ms\":{},\"p99_ms\":{},\"requests\":{},\"timeouts\":{}}},"
        "\"outbox\":{{\"dropped\":{},\"refused\":{}}},\"periodic\":{},\"results\":{},\"rss_kib\":{},{}\"timestamp\":{},"
        "\"uptime\":{},\"version\":{},\"waiting\":{},\"workers\":{{\"busy\":{},\"max\":{}}}}}",
        totals.failed, malformed, totals.received, totals.refused, jsonString(broker), connects, losses, selftestFailures,
        totals.loggerErrors, roundedMs(logger.maxMs), roundedMs(logger.p50Ms), roundedMs(logger.p99Ms),
        totals.loggerRequests, totals.loggerTimeouts, dropped + store.dropped, refused, periodic, totals.results, rssKib, kept,
        jsonString(timestamp), uptime, jsonString(version), waiting, workersBusy, workersMax);
}

std::string StatsReport::toPrometheus() const {
    fmt::memory_buffer out;
    const char* counter = "counter";
    const char* gauge = "gauge";
    // Each call appends the HELP, TYPE and sample lines of one metric; metrics appear in this
    // fixed order.
    metric(out, "commands_received_total", counter, "Messages with a command element received.", totals.received);
    metric(out, "commands_refused_total", counter,
           "Commands refused beyond max_waiting or max_waiting_bytes, or larger than max_command_bytes.",
           totals.refused);
    metric(out, "commands_failed_total", counter, "Results with a status other than SUCCESS.", totals.failed);
    metric(out, "commands_malformed_total", counter, "Messages empty, not JSON or without a command.",
           totals.malformed);
    metric(out, "results_total", counter, "Results handed to the MQTT layer.", totals.results);
    metric(out, "logger_requests_total", counter, "Requests to the logger service.", totals.loggerRequests);
    metric(out, "logger_errors_total", counter, "Logger requests failed, time-outs apart.", totals.loggerErrors);
    metric(out, "logger_timeouts_total", counter, "Logger requests timed out.", totals.loggerTimeouts);
    metric(out, "logger_p50_ms", gauge, "Median logger request time of the last interval.", roundedMs(logger.p50Ms));
    metric(out, "logger_p99_ms", gauge, "99th percentile logger request time of the last interval.",
           roundedMs(logger.p99Ms));
    metric(out, "logger_max_ms", gauge, "Longest logger request time of the last interval.", roundedMs(logger.maxMs));
    metric(out, "link_connects_total", counter, "MQTT sessions accepted.", connects);
    metric(out, "link_losses_total", counter, "MQTT sessions lost.", losses);
    metric(out, "link_selftest_failures_total", counter,
           "Start-up checks of libmosquitto that found a mismatch (a fall-back is in use).", selftestFailures);
    // Written even when no broker is known, then with an empty label value.
    infoMetric(out, "link_broker_info", "The broker in use or last tried.", "broker", broker);
    metric(out, "outbox_dropped_total", counter, "Messages the MQTT outbox or the store gave up.",
           dropped + store.dropped);
    metric(out, "outbox_refused_total", counter, "Messages the broker refused (an MQTT 5 reason code).", refused);
    // Store metrics appear only while the store is on, as in toJson.
    if (storeOn) {
        metric(out, "store_bytes", gauge, "Bytes of the store's file and journal.", store.bytes);
        metric(out, "store_results", gauge, "Results kept until the broker has them.", store.results);
        metric(out, "store_commands", gauge, "Commands kept until their answer is kept.", store.commands);
        metric(out, "store_errors_total", counter, "Faults of the store's disk.", store.errors);
    }
    metric(out, "periodic", gauge, "Periodic commands active.", periodic);
    metric(out, "waiting", gauge, "Commands received and not started.", waiting);
    metric(out, "workers_busy", gauge, "Worker threads running a command.", workersBusy);
    metric(out, "workers_max", gauge, "Worker threads at most.", workersMax);
    metric(out, "rss_kib", gauge, "Resident memory in KiB.", rssKib);
    metric(out, "uptime", gauge, "Seconds since the start.", uptime);
    infoMetric(out, "version_info", "The daemon's version.", "version", version);
    return fmt::to_string(out);
}

std::string StatsReport::toLogLine() const {
    // Unlike toJson, malformed is always present; an empty broker shows as "-" so that every pair
    // keeps a value, and the store pairs come last, bringing their own leading blank.
    return fmt::format(
        "received={} refused={} malformed={} failed={} results={} waiting={} periodic={} workers_busy={} "
        "workers_max={} logger_requests={} logger_errors={} logger_timeouts={} logger_p50_ms={} logger_p99_ms={} "
        "logger_max_ms={} link_connects={} link_losses={} link_selftest_failures={} outbox_dropped={} outbox_refused={} broker={} rss_kib={} uptime={}{}",
        totals.received, totals.refused, totals.malformed, totals.failed, totals.results, waiting, periodic,
        workersBusy, workersMax, totals.loggerRequests, totals.loggerErrors, totals.loggerTimeouts,
        roundedMs(logger.p50Ms), roundedMs(logger.p99Ms), roundedMs(logger.maxMs), connects, losses, selftestFailures,
        dropped + store.dropped, refused, broker.empty() ? "-" : broker, rssKib, uptime,
        storeOn ? fmt::format(" store_bytes={} store_results={} store_commands={} store_errors={}", store.bytes,
                              store.results, store.commands, store.errors)
                : "");
}

uint64_t residentKib() {
    // statm's first two fields are the program's total size and its resident set, both in pages.
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0;
    uint64_t resident = 0;
    // A missing file or an unreadable field yields 0.
    if (!(statm >> size >> resident)) {
        return 0;
    }
    const long page = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 when it cannot tell; with 4096-byte pages, 1500 resident pages are 1500 ×
    // 4096 / 1024 = 6000 KiB.
    return page > 0 ? resident * static_cast<uint64_t>(page) / 1024 : 0;
}

}  // namespace orvvpp::stats
