// What can be told about the MQTT session's prospects before the layer first tries to connect.
#include "app/StartCheck.h"

#include <utility>

#include "conn/MqttLayer.h"

namespace orvvpp::app {

MqttPreflight checkMqttBeforeStart(const std::string& chosen) {
    MqttPreflight result;
    conn::MqttConfigReading reading = conn::readMqttConfig(chosen, true);
    if (!reading.read) {
        result.configError = std::move(reading.error);
        return result;
    }
    result.brokers = std::move(reading.brokers);
    result.tlsFileError = std::move(reading.tlsFileError);
    return result;
}

}  // namespace orvvpp::app
