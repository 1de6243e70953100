// The "modbus" section of logger.conf (main thread).
#include "modbus/ModbusConfig.h"

#include "data/SettingKeys.h"
#include "data/SystemChannels.h"
#include "modbus/ModbusPortMap.h"

namespace orvvpp::modbus {

namespace {

const std::string KEY_SYSTEM_SETTINGS = "systemsetting_xml";
const std::string KEY_RESPONSE_TIMEOUT = "response_timeout";
const std::string KEY_PORTS = "ports";

}  // namespace

std::string ModbusConfig::systemSettingsPath(const picojson::object* section) {
    if (section != nullptr) {
        const auto found = section->find(KEY_SYSTEM_SETTINGS);
        if (found != section->end() && found->second.is<std::string>()) {
            return found->second.get<std::string>();
        }
    }
    return data::settingKey(data::keys::systemsetting_xml).text;
}

void ModbusConfig::read(const picojson::object* section, ModbusSettings& settings, std::vector<std::string>& problems) {
    if (section == nullptr) {
        return;
    }
    const auto timeout = section->find(KEY_RESPONSE_TIMEOUT);
    if (timeout != section->end()) {
        const double ms = timeout->second.is<double>() ? timeout->second.get<double>() : -1;
        if (ms < MIN_RESPONSE_TIMEOUT_MS || ms > MAX_RESPONSE_TIMEOUT_MS) {
            problems.push_back("modbus.response_timeout must be a number from " +
                               std::to_string(MIN_RESPONSE_TIMEOUT_MS) + " to " +
                               std::to_string(MAX_RESPONSE_TIMEOUT_MS) + "; the default " +
                               std::to_string(DEFAULT_RESPONSE_TIMEOUT_MS) + " is used");
        } else {
            settings.responseTimeout = std::chrono::milliseconds(static_cast<int>(ms));
        }
    }
    static const picojson::object noPorts;
    const auto found = section->find(KEY_PORTS);
    if (found != section->end() && !found->second.is<picojson::object>()) {
        problems.push_back("modbus.ports must be a JSON object: channel number -> port");
        return;
    }
    const picojson::object& ports = found == section->end() ? noPorts : found->second.get<picojson::object>();
    std::vector<data::SystemChannel> channels;
    std::string error;
    if (!data::SystemChannels::readFile(systemSettingsPath(section), channels, error)) {
        // Without ports a site has no Modbus, and the file may well be absent.
        if (!ports.empty()) {
            problems.push_back("modbus: " + error);
        }
        return;
    }
    settings.channels = ModbusPortMap::build(channels, ports, problems);
}

}  // namespace orvvpp::modbus
