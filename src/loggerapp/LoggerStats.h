// vpplogger's statistics: the Prometheus text and the systemd status line (main thread; reads counters that other threads write).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "front/FrontCounters.h"
#include "loggerapp/Router.h"

namespace orvvpp::loggerapp {

// Owned by LoggerService, used by the main thread only. Reads the front's atomics and the
// Router's counts; a backend adds its own lines and status words through a source, called on
// the main thread, which must read only what its backend keeps thread-safe.
class LoggerStats {
public:
    // Appends Prometheus lines (with their # HELP and # TYPE) to `text`.
    using Source = std::function<void(std::string& text)>;
    // A short phrase for the status line ("3 devices known"); empty leaves it out.
    using StatusSource = std::function<std::string()>;

    LoggerStats(const front::FrontCounters& front, const RouteCounts& routes) : _front(front), _routes(routes) {}

    void addSource(Source source) { _sources.push_back(std::move(source)); }
    void addStatusSource(StatusSource source) { _statusSources.push_back(std::move(source)); }

    // The whole text of the statistics file.
    std::string prometheusText() const;
    // The STATUS= line: what the backends say, requests served and failures.
    std::string statusLine() const;

private:
    const front::FrontCounters& _front;
    const RouteCounts& _routes;
    std::vector<Source> _sources;
    std::vector<StatusSource> _statusSources;
};

}  // namespace orvvpp::loggerapp
