// The Modbus channels of the logger from the system settings file and logger.conf (main thread).
#include "modbus/ModbusConfig.h"

#include "data/SystemChannels.h"
#include "modbus/ModbusPortMap.h"

namespace orvvpp::modbus {

void ModbusConfig::read(const std::string& systemSettingsPath, const picojson::value* ports,
                        ModbusSettings& settings, std::vector<std::string>& problems) {
    static const picojson::object noPorts;
    if (ports != nullptr && !ports->is<picojson::object>()) {
        problems.push_back("modbus.ports must be a JSON object: channel number -> port");
        return;
    }
    const picojson::object& map = ports == nullptr ? noPorts : ports->get<picojson::object>();
    std::vector<data::SystemChannel> channels;
    std::string error;
    if (!data::SystemChannels::readFile(systemSettingsPath, channels, error)) {
        // Without ports a site has no Modbus, and the file may well be absent.
        if (!map.empty()) {
            problems.push_back("modbus: " + error);
        }
        return;
    }
    settings.channels = ModbusPortMap::build(channels, map, problems);
}

}  // namespace orvvpp::modbus
