// The Modbus side of vpplogger built from logger.conf (main thread).
#include "loggerapp/ModbusSetup.h"

#include "modbus/ModbusConfig.h"
#include "modbus/ModbusPortCheck.h"
#include "wire/LogLocation.h"

namespace orvvpp::loggerapp {

namespace {

const std::string SECTION = "modbus";

const picojson::object* sectionOf(const picojson::value* settings) {
    if (settings == nullptr || !settings->is<picojson::object>()) {
        return nullptr;
    }
    const auto& root = settings->get<picojson::object>();
    const auto found = root.find(SECTION);
    return found != root.end() && found->second.is<picojson::object>() ? &found->second.get<picojson::object>()
                                                                       : nullptr;
}

}  // namespace

ModbusSetup::ModbusSetup(const picojson::value* settings, std::shared_ptr<spdlog::logger> log,
                         std::vector<std::string>& problems) {
    modbus::ModbusConfig::read(sectionOf(settings), _settings, problems);
    for (const auto& [number, port] : _settings.channels) {
        log->info(DEZ_AT("  modbus : channel {} on {} {}"), number, port.tcp ? "TCP server" : "serial port",
                  port.lineName());
    }
    _service = std::make_unique<modbus::ModbusService>(_settings, std::move(log));
    _routes = std::make_unique<ModbusRoutes>(*_service);
}

std::vector<std::string> ModbusSetup::checkPorts() const { return modbus::ModbusPortCheck::check(_settings.channels); }

void ModbusSetup::addRoutes(Router& router) { _routes->addTo(router); }

void ModbusSetup::start() { _service->start(); }

void ModbusSetup::stop() { _service->stop(); }

}  // namespace orvvpp::loggerapp
