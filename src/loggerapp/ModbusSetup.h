// The Modbus side of vpplogger built from logger.conf: the service, its routes, its statistics
// and the --check-config lines of its channels (main thread).
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "loggerapp/LoggerSettings.h"
#include "loggerapp/ModbusRoutes.h"
#include "loggerapp/Router.h"
#include "modbus/ModbusService.h"

namespace orvvpp::loggerapp {

// Owned by LoggerService; started after its routes are added and stopped after the front.
// Its channels are those of the start: a reload names modbus keys as needing a restart.
class ModbusSetup {
public:
    // Each problem of the channels is one line of `problems`; a channel with a problem gets no port.
    ModbusSetup(const LoggerSettings& settings, std::shared_ptr<spdlog::logger> log,
                std::vector<std::string>& problems);
    // --check-config: the channels' problems and those of the serial ports themselves (not
    // there, not to be opened by this user, not taking the baud rate), each on `err` in the
    // form of the other settings' errors. The number of problems.
    static int check(const LoggerSettings& settings, std::ostream& err);

    void addRoutes(Router& router);
    void start();
    void stop();
    modbus::ModbusService& service() { return *_service; }
    // The statistics per channel in the Prometheus text format (any thread): transactions,
    // time-outs, CRC errors, exceptions, answers from another unit, ports missing.
    std::string statsText() const;

    // The key under "modbus" that no row holds: the channel -> port object.
    static constexpr const char* PORTS_KEY = "modbus.ports";

private:
    static modbus::ModbusSettings settingsOf(const LoggerSettings& settings, std::vector<std::string>& problems);

    modbus::ModbusSettings _settings;
    std::unique_ptr<modbus::ModbusService> _service;
    std::unique_ptr<ModbusRoutes> _routes;
};

}  // namespace orvvpp::loggerapp
