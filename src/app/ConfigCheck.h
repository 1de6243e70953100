// `vppcmd --check-config`: both configuration files read as the daemon reads them, and what a
// start would trip on.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace orvvpp::conn {
struct MqttFile;
}

namespace orvvpp::data {
class SettingData;
}

namespace orvvpp::app {

// Reads the settings file and the MQTT layer's configuration (`mqttConfigFile`, or when
// empty the file that the layer would look up) the way the daemon does and looks at what
// they name: files, programs, the log folder. Writes the settings in effect to `out` (unless
// `quiet`), and every problem to `err`, one line each naming the file, the key and the reason:
// "vppcmd: error: ..." for what makes the start fail or the daemon useless, "vppcmd: warning:
// ..." for what runs but degrades. Connects nowhere, starts no thread, runs no generator and
// creates nothing. Returns the exit status: 0 without errors, 1 with any.
int checkConfig(const std::string& settingFile, const std::string& mqttConfigFile, bool quiet, std::ostream& out,
                std::ostream& err);

// An error that a check found in one of the files.
struct ConfigError {
    std::string path;    // the file
    std::string reason;  // "\"log.log_level\": must be from 0 to 6, found 9"
};

// The errors, among those of the check above, that a start cannot take either, for what a
// reload read once and will apply: nothing is printed. A value that a start replaces by its
// default is none of them. An absent MQTT file at the default place is no error, as at start.
std::vector<ConfigError> reloadErrors(const data::SettingData& setting, const conn::MqttFile& mqttFile);

}  // namespace orvvpp::app
