// `vppcmd --check-config`: both configuration files read as the daemon reads them.
#pragma once

#include <ostream>
#include <string>

namespace orvvpp {

// Reads the settings file and the MQTT layer's configuration (`mqttConfigFile`, or when
// empty the file that the layer would look up) the way the daemon does, writes the settings
// in effect to `out`, and every ignored key and every error, each naming its file, to `err`.
// Connects nowhere, starts no thread and runs no generator program. Returns the exit status:
// 0 when both files are readable JSON objects that the daemon can use, 1 otherwise.
int checkConfig(const std::string& settingFile, const std::string& mqttConfigFile, std::ostream& out,
                std::ostream& err);

}  // namespace orvvpp
