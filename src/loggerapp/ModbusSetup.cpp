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

std::string ModbusSetup::statsText() const {
    struct Metric {
        const char* name;
        const char* help;
        std::uint64_t modbus::ModbusChannelStats::*count;
    };
    static const Metric metrics[] = {
        {"vpplogger_modbus_transactions_total", "Modbus transactions that reached a line",
         &modbus::ModbusChannelStats::transactions},
        {"vpplogger_modbus_timeouts_total", "Modbus requests without an answer in time",
         &modbus::ModbusChannelStats::timeouts},
        {"vpplogger_modbus_crc_errors_total", "Modbus answers with a wrong CRC", &modbus::ModbusChannelStats::crcErrors},
        {"vpplogger_modbus_exceptions_total", "Modbus exception responses", &modbus::ModbusChannelStats::exceptions},
        {"vpplogger_modbus_wrong_units_total", "Modbus answers from another unit",
         &modbus::ModbusChannelStats::wrongUnits},
        {"vpplogger_modbus_port_missing_total", "Modbus requests failed for a missing port or server",
         &modbus::ModbusChannelStats::portMissing},
    };
    const std::vector<modbus::ModbusChannelStats> channels = _service->stats();
    std::string text;
    for (const Metric& metric : metrics) {
        text += std::string("# HELP ") + metric.name + " " + metric.help + "\n# TYPE " + metric.name + " counter\n";
        for (const auto& channel : channels) {
            text += std::string(metric.name) + "{channel=\"" + std::to_string(channel.channel) + "\"} " +
                    std::to_string(channel.*metric.count) + "\n";
        }
    }
    return text;
}

}  // namespace orvvpp::loggerapp
