// The main loop's statistics duty: the report every interval, at a stop, on SIGUSR1 and in STATUS.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "data/SettingData.h"
#include "stats/StatsReport.h"
#include "store/ResultStore.h"

namespace orvvpp::stats {

// Owned by dez_cmd and used by the main thread only. The counts come from StatsCounters, the
// gauges from the functions that start() is given, the link figures from the MQTT layer.
class StatsReporter {
public:
    using Clock = std::chrono::steady_clock;

    struct Gauges {
        uint64_t periodic = 0;
        uint64_t waiting = 0;
        uint64_t workersBusy = 0;
        uint64_t workersMax = 0;
    };

    StatsReporter();
    virtual ~StatsReporter() = default;

    // Reads the "stats" settings and logs what the report does, or why it stays off. Without
    // this call only the log line and the status counts work.
    void start(const data::SettingData& setting, std::shared_ptr<spdlog::logger> logger,
               std::function<Gauges()> gauges, std::function<uint64_t()> waiting);
    // Reads the "stats" settings again (a reload): the report follows the new ones, from now.
    void configure(const data::SettingData& setting, bool atStart = false);
    // When the next report is due; Clock::time_point::max() while the report is off.
    Clock::time_point nextReport() const { return _next; }
    // Publishes and writes the report when it is due.
    void reportIfDue(Clock::time_point now);
    // The last report, at a clean stop, while the MQTT session is still open.
    void reportAtStop();
    // The store whose figures the reports carry; null: off. Main thread, before the first report.
    void setStore(const store::ResultStore* kept) { _store = kept; }
    // The figures as one line of key=value pairs, the logger times of the interval so far.
    std::string figuresLine() const;
    // "7 commands, 1 failed, 0 waiting".
    std::string statusCounts() const;

private:
    StatsReport build(bool newInterval) const;
    void deliver(const StatsReport& report);
    void publish(const std::string& json);
    void writeFile(const std::string& text);

    std::shared_ptr<spdlog::logger> _logger;
    std::function<Gauges()> _gauges;
    std::function<uint64_t()> _waiting;
    const store::ResultStore* _store = nullptr;
    std::string _topic;
    std::string _file;
    Clock::duration _interval{};
    Clock::time_point _next = Clock::time_point::max();
    const Clock::time_point _started;
    bool _publishFailing = false;  // the last publish was refused: say so once, and its end
    bool _fileFailing = false;     // the same for the file
};

}  // namespace orvvpp::stats
