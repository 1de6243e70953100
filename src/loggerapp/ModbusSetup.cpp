// The Modbus side of vpplogger built from logger.conf (main thread).
#include "loggerapp/ModbusSetup.h"

#include "modbus/ModbusConfig.h"
#include "modbus/ModbusPortCheck.h"
#include "wire/LogLocation.h"

namespace orvvpp::loggerapp {

namespace {

// The ports object is taken straight from the JSON root, under "modbus" then "ports", not through
// a settings key.
const std::string SECTION = "modbus";
const std::string PORTS = "ports";

}  // namespace

// `ports` stays null when the root has no "modbus" entry, when that entry is not an object, or
// when it has no "ports"; ModbusConfig::read is still called and gets that null. Its problems are
// added to `problems`.
modbus::ModbusSettings ModbusSetup::settingsOf(const LoggerSettings& settings, std::vector<std::string>& problems) {
    modbus::ModbusSettings modbusSettings;
    modbusSettings.responseTimeout = std::chrono::milliseconds(settings.number(lkeys::modbus_response_timeout));
    const picojson::value* ports = nullptr;
    const auto section = settings.root().find(SECTION);
    if (section != settings.root().end() && section->second.is<picojson::object>()) {
        const auto& object = section->second.get<picojson::object>();
        const auto found = object.find(PORTS);
        ports = found == object.end() ? nullptr : &found->second;
    }
    modbus::ModbusConfig::read(settings.text(lkeys::modbus_systemsetting_xml), ports, modbusSettings, problems);
    return modbusSettings;
}

// _settings is set in the initializer list before the body, so the log lines and the service both
// see the read channels; the service is built before the routes, which keep a reference to it, and
// the members' order destroys the routes first.
ModbusSetup::ModbusSetup(const LoggerSettings& settings, std::shared_ptr<spdlog::logger> log,
                         std::vector<std::string>& problems)
    : _settings(settingsOf(settings, problems)) {
    for (const auto& [number, port] : _settings.channels) {
        log->info(DEZ_AT("  modbus : channel {} on {} {}"), number, port.tcp ? "TCP server" : "serial port",
                  port.lineName());
    }
    _service = std::make_unique<modbus::ModbusService>(_settings, std::move(log));
    _routes = std::make_unique<ModbusRoutes>(*_service);
}

// Builds its own settings without a service or a log; the port checks' lines follow the config
// lines, and each line carries the settings path and PORTS_KEY. A result of 0 means the Modbus
// side is usable.
int ModbusSetup::check(const LoggerSettings& settings, std::ostream& err) {
    std::vector<std::string> problems;
    const modbus::ModbusSettings modbusSettings = settingsOf(settings, problems);
    const std::vector<std::string> ports = modbus::ModbusPortCheck::check(modbusSettings.channels);
    problems.insert(problems.end(), ports.begin(), ports.end());
    for (const std::string& problem : problems) {
        err << "vpplogger: error: settings file " << settings.path() << ": \"" << PORTS_KEY << "\": " << problem << "\n";
    }
    return static_cast<int>(problems.size());
}

void ModbusSetup::addRoutes(Router& router) { _routes->addTo(router); }

void ModbusSetup::start() { _service->start(); }

void ModbusSetup::stop() { _service->stop(); }

// Each metric names a counter member of ModbusChannelStats, so one loop writes all six: a HELP and
// a TYPE line, then one sample per channel.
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
    // Taken once, so all six metrics come from the same snapshot; with channels 1 and 2 the text
    // has 6 × 2 header lines and 6 × 2 samples, such as
    // `vpplogger_modbus_timeouts_total{channel="2"} 3`.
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
