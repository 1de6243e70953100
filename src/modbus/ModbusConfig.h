// The "modbus" section of logger.conf read into ModbusSettings, with the channels of the system
// settings file (main thread, at start and on a reload).
#pragma once

#include <string>
#include <vector>

#include <picojson.h>

#include "modbus/ModbusSettings.h"

namespace orvvpp::modbus {

// The section's keys:
//   "systemsetting_xml"  the system settings file whose logger element names the channels
//                        (default: the daemon's default path)
//   "response_timeout"   milliseconds to wait for a device's answer (default 1000, 10-60000)
//   "ports"              channel number -> port (ModbusPortMap); every channel needs one
class ModbusConfig {
public:
    static constexpr int DEFAULT_RESPONSE_TIMEOUT_MS = 1000;
    static constexpr int MIN_RESPONSE_TIMEOUT_MS = 10;
    static constexpr int MAX_RESPONSE_TIMEOUT_MS = 60000;

    // Fills `settings`; each problem is one line of `problems`. Without a "modbus" section
    // (`section` null) there are no channels and no problems: the logger serves ECHONET Lite only.
    static void read(const picojson::object* section, ModbusSettings& settings, std::vector<std::string>& problems);
    // The system settings file that `section` names.
    static std::string systemSettingsPath(const picojson::object* section);
};

}  // namespace orvvpp::modbus
