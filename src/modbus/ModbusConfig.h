// The Modbus channels of the logger: the system settings file's channels with the ports that
// logger.conf's "modbus" "ports" object gives them (main thread, at start and for --check-config).
#pragma once

#include <string>
#include <vector>

#include <picojson.h>

#include "modbus/ModbusSettings.h"

namespace orvvpp::modbus {

class ModbusConfig {
public:
    // Fills `settings.channels` from the system settings file at `systemSettingsPath` and
    // `ports` (channel number -> port, see ModbusPortMap; null when logger.conf has none).
    // Each problem is one line of `problems`. Without ports and without the file a site has no
    // Modbus, which is no problem.
    static void read(const std::string& systemSettingsPath, const picojson::value* ports, ModbusSettings& settings,
                     std::vector<std::string>& problems);
};

}  // namespace orvvpp::modbus
