// vpplogger's statistics: the Prometheus text and the systemd status line (main thread; reads counters that other threads write).
#include "loggerapp/LoggerStats.h"

#include <fmt/format.h>

namespace orvvpp::loggerapp {

namespace {

// The HELP and TYPE lines are written once per family, before its samples.
void family(std::string& text, const char* name, const char* type, const char* help) {
    text += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// A label value as Prometheus reads it: backslash, quote and line feed escaped.
std::string label(const std::string& value) {
    // For example, a"b becomes a\"b and a line feed becomes \n.
    std::string escaped;
    for (char c : value) {
        if (c == '\\' || c == '"') {
            escaped += '\\';
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace

// Fixed front families first, then route families, then each source in order of registration; a
// source must write its own HELP and TYPE lines.
std::string LoggerStats::prometheusText() const {
    std::string text;
    family(text, "vpplogger_connections_total", "counter", "HTTP connections accepted.");
    text += fmt::format("vpplogger_connections_total {}\n", _front.connections.load());
    family(text, "vpplogger_in_flight", "gauge", "Requests handed to a route and not yet answered.");
    text += fmt::format("vpplogger_in_flight {}\n", _front.inFlight.load());
    family(text, "vpplogger_refusals_total", "counter", "Requests the front refused before any route, by reason.");
    text += fmt::format("vpplogger_refusals_total{{reason=\"busy\"}} {}\n", _front.refusedBusy.load());
    text += fmt::format("vpplogger_refusals_total{{reason=\"too_large\"}} {}\n", _front.refusedLarge.load());
    text += fmt::format("vpplogger_refusals_total{{reason=\"bad_request\"}} {}\n", _front.refusedBadRequest.load());
    text += fmt::format("vpplogger_refusals_total{{reason=\"other\"}} {}\n", _front.refusedOther.load());
    // One snapshot serves both loops, so requests and failures come from the same counts.
    const auto tallies = _routes.snapshot();
    family(text, "vpplogger_requests_total", "counter", "Requests answered, by command and outcome.");
    // Each command gets both a success and a failure line, even when the count is zero.
    for (const auto& [command, tally] : tallies) {
        text += fmt::format("vpplogger_requests_total{{command=\"{}\",outcome=\"success\"}} {}\n", label(command),
                            tally.succeeded);
        text += fmt::format("vpplogger_requests_total{{command=\"{}\",outcome=\"failure\"}} {}\n", label(command),
                            tally.failed);
    }
    family(text, "vpplogger_failures_total", "counter", "Failures answered, by command and detail code.");
    for (const auto& [command, tally] : tallies) {
        for (const auto& [code, count] : tally.failures) {
            text += fmt::format("vpplogger_failures_total{{command=\"{}\",code=\"{}\"}} {}\n", label(command),
                                label(code), count);
        }
    }
    for (const auto& source : _sources) {
        source(text);
    }
    return text;
}

// With the phrase "3 devices known", 10 successes, 2 failures and 1 refusal, this gives "3 devices
// known, 12 requests served, 3 failures".
std::string LoggerStats::statusLine() const {
    std::string line;
    for (const auto& source : _statusSources) {
        const std::string phrase = source();
        if (!phrase.empty()) {
            line += phrase + ", ";
        }
    }
    // Refusals count as failures here but not as requests served.
    const auto refused = _front.refusedBusy.load() + _front.refusedLarge.load() + _front.refusedBadRequest.load() +
                         _front.refusedOther.load();
    return line + fmt::format("{} requests served, {} failures", _front.succeeded.load() + _front.failed.load(),
                              _front.failed.load() + refused);
}

}  // namespace orvvpp::loggerapp
