// The statistics report of the main loop: when it is due, where it goes, and what it holds.
#include "stats/StatsReporter.h"

#include <sys/time.h>

#include <utility>

#include <fmt/format.h>

#include "conn/MqttLayer.h"
#include "wire/Timestamp.h"
#include "wire/LogLocation.h"
#include "stats/StatsCounters.h"
#include "proc/AtomicFile.h"
#include "stats/StatsSettings.h"

namespace orvvpp::stats {

// _started is set once, at construction, so the uptime in every report counts from the reporter's
// creation and not from start() or a reload.
StatsReporter::StatsReporter() : _started(Clock::now()) {}

void StatsReporter::start(const data::SettingData& setting, std::shared_ptr<spdlog::logger> logger,
                          std::function<Gauges()> gauges, std::function<uint64_t()> waiting) {
    _logger = std::move(logger);
    _gauges = std::move(gauges);
    _waiting = std::move(waiting);
    // start() passes atStart=true so that stats keys the settings loader ignored also turn the
    // report off. Otherwise it runs exactly as a reload does, and it must come first because
    // configure logs through the logger set here.
    configure(setting, true);
}

void StatsReporter::configure(const data::SettingData& setting, bool atStart) {
    // Topic, file and _next are reset before any check, so every early return below leaves the
    // report off: reportIfDue never fires and reportAtStop sends nothing.
    _topic.clear();
    _file.clear();
    _next = Clock::time_point::max();
    const std::string& topic = setting.text(data::keys::stats_topic);
    const std::string& file = setting.text(data::keys::stats_file);
    if (topic.empty() && file.empty()) {
        return;
    }
    // A stats key the start replaced by its default (an interval of 0, say) turns the report
    // off rather than reporting on terms the operator did not write. A reload takes only files
    // without such problems.
    auto problems = statsSettingProblems(setting, false);
    for (const auto& ignored : setting.getIgnoredSettings()) {
        // rfind with position 0 is a prefix test: "stats.interval" matches and "mystats.x" does
        // not.
        if (atStart && ignored.key.rfind("stats.", 0) == 0) {
            problems.push_back(ignored);
        }
    }
    if (!problems.empty()) {
        for (const auto& problem : problems) {
            _logger->error(DEZ_AT("  statistics off : \"{}\" {}"), problem.key, problem.reason);
        }
        _logger->flush();
        return;
    }
    _topic = topic;
    _file = file;
    // The first report is due one interval after this call, for example 60 s after a reload, and
    // the count restarts on each reload.
    const int32_t seconds = setting.number(data::keys::stats_interval);
    _interval = std::chrono::seconds(seconds);
    _next = Clock::now() + _interval;
    _logger->info(DEZ_AT("  statistics every {} s : topic -> {} : file -> {}"), seconds,
                  _topic.empty() ? "(off)" : _topic, _file.empty() ? "(off)" : _file);
}

void StatsReporter::reportIfDue(Clock::time_point now) {
    if (now < _next) {
        return;
    }
    // On the interval's grid; after a long stall the next one is a whole interval away.
    _next += _interval;
    if (_next <= now) {
        _next = now + _interval;
    }
    // build(true) takes the logger times, so each report's count starts afresh for the next
    // interval.
    deliver(build(true));
}

void StatsReporter::reportAtStop() {
    if (_next == Clock::time_point::max()) {
        return;
    }
    deliver(build(true));
    // Setting _next to max after the last report keeps a later reportIfDue from sending again.
    _next = Clock::time_point::max();
}

// build(false) only peeks at the logger times, so this line leaves the interval's count for the
// next report intact.
std::string StatsReporter::figuresLine() const { return build(false).toLogLine(); }

std::string StatsReporter::statusCounts() const {
    const StatsCounters::Totals totals = StatsCounters::instance().totals();
    // Before start() has set _waiting, the waiting count shows 0.
    return fmt::format("{} commands, {} failed, {} waiting", totals.received, totals.failed,
                       _waiting ? _waiting() : 0);
}

StatsReport StatsReporter::build(bool newInterval) const {
    StatsCounters& counters = StatsCounters::instance();
    StatsReport report;
    report.totals = counters.totals();
    report.logger = newInterval ? counters.loggerTimes().take() : counters.loggerTimes().peek();
    conn::MqttLinkFigures link;
    // When mqttLinkFigures returns false, the link fields keep the report's defaults.
    if (conn::mqttLinkFigures(link)) {
        report.connects = link.connects;
        report.losses = link.losses;
        report.dropped = link.dropped;
        report.refused = link.refused;
        report.selftestFailures = link.selftestFailures;
        report.broker = std::move(link.broker);
    }
    if (_gauges) {
        const Gauges gauges = _gauges();
        report.periodic = gauges.periodic;
        report.waiting = gauges.waiting;
        report.workersBusy = gauges.workersBusy;
        report.workersMax = gauges.workersMax;
    }
    if (_store != nullptr) {
        report.storeOn = true;
        report.store = _store->figures();
    }
    report.rssKib = residentKib();
    // Uptime uses the steady clock, so changes to the wall clock never move it. The timestamp
    // below comes from the wall clock through gettimeofday.
    report.uptime = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - _started).count());
    timeval now{};
    gettimeofday(&now, nullptr);
    report.timestamp = wire::getTimestamp(now);
    report.version = VPPCMD_VERSION;
    return report;
}

void StatsReporter::deliver(const StatsReport& report) {
    // Topic and file are independent: a report goes to either, to both, or to neither.
    if (!_topic.empty()) {
        publish(report.toJson());
    }
    if (!_file.empty()) {
        writeFile(report.toPrometheus());
    }
}

void StatsReporter::publish(const std::string& json) {
    _logger->debug(DEZ_AT("  statistics -> {}"), json);
    const bool refused = !conn::publishRetained(_topic, json);
    // Only changes are logged: the first refusal warns, later refusals stay quiet, and the first
    // success after them logs once.
    if (refused && !_publishFailing) {
        _logger->warn(DEZ_AT("  statistics not published on {} : the MQTT layer refused it"), _topic);
    } else if (!refused && _publishFailing) {
        _logger->info(DEZ_AT("  statistics published on {} again"), _topic);
    }
    _publishFailing = refused;
}

void StatsReporter::writeFile(const std::string& text) {
    std::string error;
    const bool written = proc::writeFileAtomically(_file, text, error);
    if (!written && !_fileFailing) {
        _logger->error(DEZ_AT("  statistics file {} : {}"), _file, error);
        // The error is flushed at once, since later failures of the same file log nothing more.
        _logger->flush();
    } else if (written && _fileFailing) {
        _logger->info(DEZ_AT("  statistics file {} written again"), _file);
    }
    _fileFailing = !written;
}

}  // namespace orvvpp::stats
