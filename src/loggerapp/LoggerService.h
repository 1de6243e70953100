// vpplogger's life: settings, the front, the routes, signals and the wait between them (main thread).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <picojson.h>

#include <spdlog/spdlog.h>

#include "front/FrontSettings.h"
#include "front/HttpFront.h"
#include "loggerapp/EchonetRoutes.h"
#include "loggerapp/ModbusSetup.h"
#include "loggerapp/Router.h"
#include "proc/MainWait.h"

namespace orvvpp::loggerapp {

// Owned by main; every member belongs to the main thread except what the front and the
// backends' threads share through their own classes (the Router's table is read-only once
// the front runs).
class LoggerService {
public:
    static constexpr const char* DEFAULT_SETTINGS_FILE = "/usr/local/etc/orvvpp/logger.conf";

    struct Options {
        std::string settingsFile = DEFAULT_SETTINGS_FILE;
        bool checkOnly = false;
    };

    explicit LoggerService(Options options);
    ~LoggerService();
    LoggerService(const LoggerService&) = delete;
    LoggerService& operator=(const LoggerService&) = delete;

    // Runs until SIGTERM or SIGINT; the process's exit status.
    int run();

private:
    void registerRoutes(const picojson::object& root);
    // The settings file's JSON; null when there is no file. Its problems are logged.
    bool readSettings(picojson::value& settings);
    // --check-config: each problem on stderr; the exit status.
    int checkConfig(const std::vector<std::string>& problems);
    void serve();

    const Options _options;
    std::shared_ptr<spdlog::logger> _logger;
    front::FrontSettings _frontSettings;
    Router _router;
    std::unique_ptr<ModbusSetup> _modbus;
    std::unique_ptr<EchonetRoutes> _echonet;
    std::unique_ptr<front::HttpFront> _front;
    proc::MainWait _wait;
};

}  // namespace orvvpp::loggerapp
