// vpplogger's life: settings, log, the front, the routes, signals, systemd and statistics (main thread).
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "front/HttpFront.h"
#include "loggerapp/EchonetRoutes.h"
#include "loggerapp/LoggerSettings.h"
#include "loggerapp/LoggerStats.h"
#include "loggerapp/ModbusSetup.h"
#include "loggerapp/Router.h"
#include "proc/LogFile.h"
#include "proc/MainWait.h"
#include "proc/SystemdNotifier.h"

namespace orvvpp::loggerapp {

// Owned by main; every member belongs to the main thread but what the front and the backends'
// threads share through their own classes (the Router's table is read-only once the front
// runs). SIGTERM/SIGINT stop, SIGHUP reloads logger.conf (requests in flight go on) and
// reopens the log, SIGUSR2 only reopens the log, SIGUSR1 writes and logs the statistics.
class LoggerService {
public:
    static constexpr const char* DEFAULT_SETTINGS_FILE = LoggerSettings::DEFAULT_FILE;
    static constexpr const char* LOGGER_NAME = "vpplogger";

    struct Options {
        std::string settingsFile = DEFAULT_SETTINGS_FILE;
        bool checkOnly = false;
    };

    explicit LoggerService(Options options);
    ~LoggerService();
    LoggerService(const LoggerService&) = delete;
    LoggerService& operator=(const LoggerService&) = delete;

    // The process's exit status: 0 after a stop by signal (or a clean check), 1 when the
    // start failed (or the check found errors).
    int run();

private:
    bool openLog();
    void logSettings();
    void registerRoutes();
    void serve();
    void reload();
    void reopenLog(const char* why);
    void writeStats(bool logThem);
    proc::MainWait::Clock::time_point nextDeadline() const;

    const Options _options;
    std::unique_ptr<LoggerSettings> _settings;
    proc::LogFile _logFile;
    std::shared_ptr<spdlog::logger> _logger;
    Router _router;
    // The backends: built before the front listens, stopped after it; their own threads.
    std::unique_ptr<ModbusSetup> _modbus;
    std::unique_ptr<EchonetRoutes> _echonet;  // its own threads; routes answered on them
    std::unique_ptr<front::HttpFront> _front;
    std::unique_ptr<LoggerStats> _stats;
    proc::MainWait _wait;
    proc::SystemdNotifier _notifier;
    proc::MainWait::Clock::time_point _nextStats{};
    proc::MainWait::Clock::time_point _nextStatus{};
    bool _statsFailing = false;
};

}  // namespace orvvpp::loggerapp
