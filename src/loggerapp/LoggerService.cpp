// vpplogger's life: settings, log, the front, the routes, signals, systemd and statistics (main thread).
#include "loggerapp/LoggerService.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <utility>

#include "loggerapp/EchonetConfig.h"
#include "loggerapp/LoggerConfigCheck.h"
#include "loggerapp/LoggerVersion.h"
#include "measure/ModbusSource.h"
#include "proc/AtomicFile.h"
#include "wire/LogLocation.h"

namespace orvvpp::loggerapp {

namespace {

using Clock = proc::MainWait::Clock;
// How long a stop waits for the requests in flight.
constexpr std::chrono::seconds STOP_GRACE{5};
// How often the status line is refreshed (sent only when it changed).
constexpr std::chrono::seconds STATUS_PERIOD{10};

// Joins the keys' qualified names with ", " for the reload's log lines, for example two keys X and
// Y give "X, Y"; an empty list gives an empty string.
std::string names(const std::vector<const LoggerKey*>& keys) {
    std::string text;
    for (const LoggerKey* key : keys) {
        text += (text.empty() ? "" : ", ") + data::rules::qualifiedName(*key);
    }
    return text;
}

}  // namespace

LoggerService::LoggerService(Options options) : _options(std::move(options)) {}

LoggerService::~LoggerService() = default;

// Needs `_settings` already read; opens the rotating log at the settings' path with its size and
// file count, then sets the level, and on failure tells both stderr and the service manager before
// `run` returns 1.
bool LoggerService::openLog() {
    try {
        _logger = _logFile.open(_settings->logFilePath(), static_cast<std::size_t>(_settings->number(lkeys::log_max_bytes)),
                                static_cast<std::size_t>(_settings->number(lkeys::log_counts)), LOGGER_NAME);
        // The `log_level` number is cast straight to spdlog's level enum, so the row's [min, max]
        // decides which spdlog levels can be chosen.
        _logFile.setLevel(static_cast<spdlog::level::level_enum>(_settings->number(lkeys::log_level)));
        // Each line goes out as it is written: the lines are few (refusals are rate-limited),
        // and one that waits in a buffer helps no operator.
        _logger->flush_on(spdlog::level::trace);
        return true;
    } catch (const spdlog::spdlog_ex& error) {
        // As the daemon: a service that cannot keep its log does not start.
        std::cerr << "vpplogger: cannot open the log file " << _settings->logFilePath() << ": " << error.what() << "\n";
        _notifier.stopping("start failed: cannot open the log file " + _settings->logFilePath());
        return false;
    }
}

// Writes the version and file, then each problem as a warning (the " : " is left out when the
// problem has no key), then every row in table order, defaults included, so the log holds the
// whole effective configuration.
void LoggerService::logSettings() {
    _logger->info(DEZ_AT("  start : {} with settings file {}"), versionText(), _settings->path());
    for (const auto& problem : loggerProblems(*_settings)) {
        _logger->warn(DEZ_AT("  settings : {}{}{}"), problem.key, problem.key.empty() ? "" : " : ", problem.reason);
    }
    for (std::size_t i = 0; i < loggerKeyCount(); ++i) {
        const LoggerKey& key = loggerKeys()[i];
        _logger->info(DEZ_AT("  settings : {} = {}"), data::rules::qualifiedName(key), _settings->valueText(key));
    }
}

// Each backend adds its routes here (one file of its own in loggerapp/ per backend), and its
// statistics and status phrases through _stats; the front is made but does not listen yet.
void LoggerService::registerRoutes() {
    // `_modbus` and `_stats` must already exist here; `run` builds them before calling this.
    _modbus->addRoutes(_router);
    _stats->addSource([this](std::string& text) { text += _modbus->statsText(); });
    // ECHONET points that read a Modbus value get a source bound to the Modbus service, so those
    // reads share its queue.
    const EchonetConfig config(*_settings);
    std::vector<EchonetPointSetting> points = config.points();
    for (EchonetPointSetting& point : points) {
        if (point.modbus) {
            // Modbus points wait in their line's queue with the device commands.
            point.point.source = std::make_shared<measure::ModbusSource>(_modbus->service(), *point.modbus);
        }
    }
    _echonet = std::make_unique<EchonetRoutes>(config.settings(), std::move(points), _logger);
    _echonet->addTo(_router);
    _stats->addSource([this](std::string& text) { _echonet->statsText(text); });
    _stats->addStatusSource([this] { return _echonet->statusPhrase(); });
    // A failed ECHONET start is logged but does not stop the start-up.
    if (!_echonet->start()) {
        // The other routes still serve; each ECHONET Lite request is answered STOPPED.
        _logger->error(DEZ_AT("  start : ECHONET Lite is not served"));
    }
}

// Order matters: settings, log, signal wait, backends, front, routes, backend start, then
// listening; each later step uses what the earlier ones made.
int LoggerService::run() {
    _settings = LoggerSettings::fromFile(_options.settingsFile);
    if (_options.checkOnly) {
        // The check's status is replaced by 1 when the Modbus check reports any problem; check
        // mode returns before the log is opened.
        const int status = checkLoggerConfig(*_settings, std::cout, std::cerr);
        return ModbusSetup::check(*_settings, std::cerr) > 0 ? 1 : status;
    }
    if (!openLog()) {
        return 1;
    }
    if (!_wait.open()) {
        _logger->error(DEZ_AT("  start : cannot set up the signal wait"));
        return 1;
    }
    logSettings();
    std::vector<std::string> modbusProblems;
    // The Modbus setup collects its problems while being built; they are logged as warnings and
    // the start goes on.
    _modbus = std::make_unique<ModbusSetup>(*_settings, _logger, modbusProblems);
    for (const std::string& problem : modbusProblems) {
        _logger->warn(DEZ_AT("  settings : {}"), problem);
    }
    _front = std::make_unique<front::HttpFront>(_router, _logger);
    // `LoggerStats` keeps references to the front's counters and the router's counts; `_front` and
    // `_router` are declared before `_stats`, so they outlive it.
    _stats = std::make_unique<LoggerStats>(_front->counters(), _router.counts());
    registerRoutes();
    // Started before the front listens, so the backends run when the first request arrives.
    _modbus->start();
    const front::FrontSettings frontSettings = _settings->frontSettings();
    std::string error;
    if (!_front->start(frontSettings, error)) {
        _logger->error(DEZ_AT("  start : {}"), error);
        _notifier.stopping("start failed: " + error);
        return 1;
    }
    _logger->info(DEZ_AT("  start : listening on {} port {} path {}"), frontSettings.address, _front->port(),
                  frontSettings.path);
    _notifier.ready(_stats->statusLine());
    // With a `stats_interval` of 60, the first statistics write falls a minute after start; the
    // status line is first refreshed after 10 s.
    _nextStats = Clock::now() + std::chrono::seconds(_settings->number(lkeys::stats_interval));
    _nextStatus = Clock::now() + STATUS_PERIOD;
    serve();
    // Stop order: the front goes first, with a 5 s grace, so no new request reaches a backend;
    // ECHONET stops before Modbus, whose service its Modbus points use; last comes a final
    // statistics write that is not logged.
    _notifier.stopping("stopping");
    _front->stop(STOP_GRACE);
    _echonet->stop();
    _modbus->stop();
    writeStats(false);
    _logger->info(DEZ_AT("  stop : done"));
    _logger->flush();
    return 0;
}

// This is the earliest of the status refresh and watchdog ping, and of the statistics write when a
// file is set; with none of them it stays `time_point::max`.
Clock::time_point LoggerService::nextDeadline() const {
    // Without a service manager nothing reads the status: an idle service then sleeps until a
    // signal or the statistics file is due.
    Clock::time_point next = _notifier.isEnabled() ? std::min(_nextStatus, _notifier.nextWatchdog())
                                                   : Clock::time_point::max();
    if (!_settings->text(lkeys::stats_file).empty()) {
        next = std::min(next, _nextStats);
    }
    return next;
}

// Loops until a stop signal; after handling any other signal it still runs the due-time checks,
// since a signal can wake it past a deadline.
void LoggerService::serve() {
    for (;;) {
        int signalNumber = 0;
        const auto woken = _wait.waitUntil(nextDeadline(), signalNumber);
        const auto now = Clock::now();
        if (woken == proc::MainWait::Woken::Signal) {
            if (proc::MainWait::isStopSignal(signalNumber)) {
                _logger->info(DEZ_AT("  stop : signal {}"), signalNumber);
                return;
            }
            if (signalNumber == SIGHUP) {
                reload();
            } else if (signalNumber == SIGUSR2) {
                reopenLog("SIGUSR2");
            } else if (signalNumber == SIGUSR1) {
                writeStats(true);
            }
        }
        _notifier.pingWatchdogIfDue(now);
        if (now >= _nextStatus) {
            _notifier.statusIfChanged(_stats->statusLine());
            // Re-armed from `now`, not from the old deadline, so a late wake gives one refresh,
            // not a burst.
            _nextStatus = now + STATUS_PERIOD;
        }
        // Without a statistics file this still fires when another wake passes the deadline;
        // `writeStats` then builds the text and returns.
        if (now >= _nextStats) {
            writeStats(false);
            _nextStats = now + std::chrono::seconds(_settings->number(lkeys::stats_interval));
        }
    }
}

void LoggerService::reopenLog(const char* why) {
    std::string error;
    // Before a log file has a path there is nothing to reopen.
    if (_logFile.path().empty()) {
        return;
    }
    if (!_logFile.reopen(error)) {
        _logger->error(DEZ_AT("  log : cannot reopen {} ({}) : {}"), _logFile.path(), why, error);
    }
}

// The front keeps serving throughout: requests in flight are answered as they would be.
void LoggerService::reload() {
    // The log is reopened even when the new file is then refused; the old settings stay in force
    // on a refusal.
    _notifier.reloading();
    auto fresh = LoggerSettings::fromFile(_options.settingsFile);
    reopenLog("SIGHUP");
    const auto problems = loggerProblems(*fresh);
    // Any problem marked as an error refuses the whole reload, and all problems, warnings too, are
    // then logged.
    const bool refused = std::any_of(problems.begin(), problems.end(), [](const LoggerProblem& p) { return p.error; });
    if (refused) {
        for (const auto& problem : problems) {
            _logger->error(DEZ_AT("  reload : refused : {}{}{}"), problem.key, problem.key.empty() ? "" : " : ",
                           problem.reason);
        }
        _notifier.reloaded("reload refused; " + _stats->statusLine());
        return;
    }
    std::vector<const LoggerKey*> restart;
    std::vector<const LoggerKey*> applied;
    // Restart keys are only reported; each other changed key marks its hook; `Read` keys need no
    // hook, since their value is read when used.
    for (const LoggerKey* key : _settings->differences(*fresh)) {
        (key->apply == Apply::Restart ? restart : applied).push_back(key);
    }
    // From here on `_settings` holds the new values, which the hooks below read.
    std::swap(_settings, fresh);
    // `fresh` now holds the old settings, kept only for the comparisons below.
    bool due[static_cast<std::size_t>(LoggerHook::Count)] = {};
    for (const LoggerKey* key : applied) {
        due[static_cast<std::size_t>(key->hook)] = true;
    }
    if (due[static_cast<std::size_t>(LoggerHook::FrontBounds)]) {
        _front->setBounds(static_cast<std::size_t>(_settings->number(lkeys::front_max_body_bytes)),
                          static_cast<unsigned>(_settings->number(lkeys::front_max_in_flight)));
    }
    if (due[static_cast<std::size_t>(LoggerHook::LogFile)]) {
        std::string error;
        if (!_logFile.reopen(_settings->logFilePath(), static_cast<std::size_t>(_settings->number(lkeys::log_max_bytes)),
                             static_cast<std::size_t>(_settings->number(lkeys::log_counts)), error)) {
            _logger->error(DEZ_AT("  reload : cannot open the log file {} : {}"), _settings->logFilePath(), error);
        }
    }
    if (due[static_cast<std::size_t>(LoggerHook::LogLevel)]) {
        _logFile.setLevel(static_cast<spdlog::level::level_enum>(_settings->number(lkeys::log_level)));
    }
    if (due[static_cast<std::size_t>(LoggerHook::Stats)]) {
        // Re-armed from now with the new interval, not from the old deadline.
        _nextStats = Clock::now() + std::chrono::seconds(_settings->number(lkeys::stats_interval));
    }
    if (!applied.empty()) {
        _logger->info(DEZ_AT("  reload : applied : {}"), names(applied));
    }
    if (!restart.empty()) {
        _logger->warn(DEZ_AT("  reload : needs a restart : {}"), names(restart));
    }
    _logger->info(DEZ_AT("  reload : done"));
    _notifier.reloaded(_stats->statusLine());
}

// The text is built even without a file, so SIGUSR1 can log it; `_statsFailing` makes a failing
// write log once per streak, and its recovery once.
void LoggerService::writeStats(bool logThem) {
    const std::string text = _stats->prometheusText();
    if (logThem) {
        _logger->info(DEZ_AT("  statistics :\n{}"), text);
    }
    const std::string& file = _settings->text(lkeys::stats_file);
    if (file.empty()) {
        return;
    }
    std::string error;
    if (!proc::writeFileAtomically(file, text, error)) {
        if (!_statsFailing) {
            _logger->error(DEZ_AT("  statistics file {} : {}"), file, error);
        }
        _statsFailing = true;
        return;
    }
    if (_statsFailing) {
        _logger->info(DEZ_AT("  statistics file {} written again"), file);
    }
    _statsFailing = false;
}

}  // namespace orvvpp::loggerapp
