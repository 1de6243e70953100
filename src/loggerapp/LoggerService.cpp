// vpplogger's life: settings, the front, the routes, signals and the wait between them (main thread).
#include "loggerapp/LoggerService.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <utility>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "loggerapp/EchonetConfig.h"
#include "loggerapp/LoggerVersion.h"
#include "measure/ModbusSource.h"
#include "wire/JsonParse.h"
#include "wire/LogLocation.h"

namespace orvvpp::loggerapp {

namespace {

constexpr const char* LOGGER_NAME = "vpplogger";
// How long a stop waits for the requests in flight.
constexpr std::chrono::seconds STOP_GRACE{5};

}  // namespace

LoggerService::LoggerService(Options options) : _options(std::move(options)) {
    _logger = spdlog::get(LOGGER_NAME);
    if (!_logger) {
        _logger = spdlog::stderr_logger_mt(LOGGER_NAME);
    }
}

LoggerService::~LoggerService() = default;

void LoggerService::registerRoutes(const picojson::object& root) {
    _modbus->addRoutes(_router);
    const EchonetConfig config(root);
    for (const std::string& error : config.errors()) {
        _logger->warn(DEZ_AT("  settings : {}"), error);
    }
    std::vector<EchonetPointSetting> points = config.points();
    for (EchonetPointSetting& point : points) {
        if (point.modbus) {
            // Modbus points wait in their line's queue with the device commands.
            point.point.source = std::make_shared<measure::ModbusSource>(_modbus->service(), *point.modbus);
        }
    }
    _echonet = std::make_unique<EchonetRoutes>(config.settings(), std::move(points), _logger);
    _echonet->addTo(_router);
    if (!_echonet->start()) {
        _logger->error(DEZ_AT("  start : ECHONET Lite is not served"));
    }
}

bool LoggerService::readSettings(picojson::value& settings) {
    std::ifstream file(_options.settingsFile);
    if (!file) {
        _logger->warn(DEZ_AT("  start : no settings file {}; the defaults are used"), _options.settingsFile);
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    const std::string error = wire::parseJson(text.str(), settings);
    if (!error.empty() || !settings.is<picojson::object>()) {
        _logger->error(DEZ_AT("  start : {} is no JSON object: {}"), _options.settingsFile, error);
        return false;
    }
    return true;
}

int LoggerService::checkConfig(const std::vector<std::string>& problems) {
    for (const std::string& problem : problems) {
        std::cerr << "vpplogger: " << problem << "\n";
    }
    return problems.empty() ? 0 : 1;
}

int LoggerService::run() {
    if (!_wait.open()) {
        _logger->error(DEZ_AT("  start : cannot set up the signal wait"));
        return 1;
    }
    picojson::value settings;
    const bool haveSettings = readSettings(settings);
    std::vector<std::string> problems;
    _modbus = std::make_unique<ModbusSetup>(haveSettings ? &settings : nullptr, _logger, problems);
    if (_options.checkOnly) {
        const std::vector<std::string> ports = _modbus->checkPorts();
        problems.insert(problems.end(), ports.begin(), ports.end());
        return checkConfig(problems);
    }
    for (const std::string& problem : problems) {
        _logger->warn(DEZ_AT("  start : {}"), problem);
    }
    registerRoutes(haveSettings ? settings.get<picojson::object>() : picojson::object());
    _modbus->start();
    _front = std::make_unique<front::HttpFront>(_router, _logger);
    std::string error;
    if (!_front->start(_frontSettings, error)) {
        _logger->error(DEZ_AT("  start : {}"), error);
        return 1;
    }
    _logger->info(DEZ_AT("  start : {} listening on {} port {} path {}"), versionText(), _frontSettings.address,
                  _front->port(), _frontSettings.path);
    serve();
    _front->stop(STOP_GRACE);
    _echonet->stop();
    _modbus->stop();
    _logger->info(DEZ_AT("  stop : done"));
    return 0;
}

void LoggerService::serve() {
    for (;;) {
        int signalNumber = 0;
        const auto woken = _wait.waitUntil(proc::MainWait::Clock::time_point::max(), signalNumber);
        if (woken == proc::MainWait::Woken::Signal && proc::MainWait::isStopSignal(signalNumber)) {
            _logger->info(DEZ_AT("  stop : signal {}"), signalNumber);
            return;
        }
    }
}

}  // namespace orvvpp::loggerapp
