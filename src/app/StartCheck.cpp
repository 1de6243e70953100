// What can be told about the MQTT session's prospects before the layer first tries to connect.
#include "app/StartCheck.h"

#include "mqttif_config.h"

namespace orvvpp::app {

MqttPreflight checkMqttBeforeStart(const std::string& chosen) {
    MqttPreflight result;
    bool explicitPath = false;
    const std::string path = mqttif::configPath(chosen, explicitPath);
    mqttif::Config config;
    if (!mqttif::loadConfig(path, !explicitPath, config, result.configError)) {
        return result;
    }
    result.brokers = mqttif::brokerList(config);
    // A plain tcp:// broker opens none of them: a stale key must not stop such a start.
    if (mqttif::usesTls(config.brokerUri)) {
        result.tlsFileError = mqttif::unreadableTlsFile(config);
    }
    return result;
}

}  // namespace orvvpp::app
