// What can be told about the MQTT session's prospects before the layer first tries to connect.
#pragma once

#include <string>

namespace orvvpp::app {

// The MQTT layer's configuration as the start will meet it.
struct MqttPreflight {
    // The configuration file's own error, which the layer reports too; empty when it is good.
    std::string configError;
    // "KEY PATH: reason" for a TLS file that an ssl:// broker needs and that cannot be read;
    // the TLS library itself would only say that its arguments are invalid.
    std::string tlsFileError;
    // The brokers of a good configuration, for the reason of a failed start.
    std::string brokers;
};

// Reads the configuration that the layer will read: `chosen` (the -m file) when not empty,
// else $MQTTIF_CONF, else the default place, which may be absent.
MqttPreflight checkMqttBeforeStart(const std::string& chosen);

}  // namespace orvvpp::app
