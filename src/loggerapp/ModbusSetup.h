// The Modbus side of vpplogger built from logger.conf: the service, its routes and the
// --check-config lines of its ports (main thread).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <picojson.h>
#include <spdlog/spdlog.h>

#include "loggerapp/ModbusRoutes.h"
#include "loggerapp/Router.h"
#include "modbus/ModbusService.h"

namespace orvvpp::loggerapp {

// Owned by LoggerService; started after its routes are added and stopped after the front.
class ModbusSetup {
public:
    // The "modbus" section of the settings file's root `settings` (which may be null). Each
    // problem is one line of `problems`; a channel with a problem gets no port.
    ModbusSetup(const picojson::value* settings, std::shared_ptr<spdlog::logger> log,
                std::vector<std::string>& problems);
    // --check-config: the ports themselves (a serial port not there, not to be opened or not
    // taking its baud rate).
    std::vector<std::string> checkPorts() const;
    void addRoutes(Router& router);
    void start();
    void stop();
    modbus::ModbusService& service() { return *_service; }
    // The statistics per channel in the Prometheus text format (any thread): transactions,
    // time-outs, CRC errors, exceptions, answers from another unit, ports missing.
    std::string statsText() const;

private:
    modbus::ModbusSettings _settings;
    std::unique_ptr<modbus::ModbusService> _service;
    std::unique_ptr<ModbusRoutes> _routes;
};

}  // namespace orvvpp::loggerapp
