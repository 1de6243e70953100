// `vppcmd --check-config`: both configuration files read as the daemon reads them.
#include "ConfigCheck.h"

#include <fmt/format.h>

#include "SettingsDisplay.h"
#include "data/SettingData.h"
#include "mqttif_config.h"

namespace orvvpp {

namespace {

// True when the daemon could use the file; the defaults replace whatever was not read.
bool checkSettings(const std::string& path, std::ostream& out, std::ostream& err) {
    // The check reads the settings through their own entry point and keeps going whatever the
    // result, so the display below is written even for a file that could not be used.
    const auto setting = data::SettingData::readForCheck(path);
    const std::string what = "settings file " + path;
    bool usable = true;
    // Only FILE_READ leaves the file usable. Each of the other results writes one error line
    // naming the file and the reason, and the display below then shows the built-in defaults.
    switch (setting->getFileResult()) {
    case data::SettingData::FILE_READ:
        break;
    case data::SettingData::FILE_CANNOT_OPEN:
        err << "vppcmd: " << what << ": cannot open: " << setting->getFileError() << "\n";
        usable = false;
        break;
    case data::SettingData::FILE_NOT_JSON:
        err << "vppcmd: " << what << " is not valid JSON: " << setting->getFileError() << "\n";
        usable = false;
        break;
    case data::SettingData::FILE_NOT_OBJECT:
        err << "vppcmd: " << what << ": " << setting->getFileError() << "\n";
        usable = false;
        break;
    }
    // Ignored keys are reported but do not make the file unusable; the settings that were read
    // stay in effect.
    for (const auto& ignored : setting->getIgnoredSettings()) {
        err << "vppcmd: " << what << ": \"" << ignored.key << "\" ignored: " << ignored.reason << "\n";
    }

    out << what << (usable ? "" : " (not usable: the built-in defaults are in effect)") << "\n";
    // false because no generator program runs during a check, so the substrate code and SSID lines
    // say they were not computed.
    for (const auto& line : settingsDisplayLines(*setting, false)) {
        out << line.text << "\n";
    }
    out << "     not in the start-up display\n";
    for (const auto& line : otherSettingsLines(*setting)) {
        out << line << "\n";
    }
    return usable;
}

void showMqttConfig(const mqttif::Config& c, std::ostream& out) {
    // Pads the key to 25 columns, so qos set to 1 prints as five spaces, "qos", 22 more spaces,
    // then "= 1".
    auto line = [&out](const char* key, const auto& value) { out << fmt::format("     {:<25}= {}\n", key, value); };
    line("broker_uri", mqttif::brokerList(c));
    line("client_id", c.clientId);
    line("topic_sub", c.topicSub);
    line("topic_pub", c.topicPub);
    line("qos", c.qos);
    line("keepalive", c.keepalive);
    line("connect_timeout", c.connectTimeout);
    line("username", c.username);
    // The password itself is never written; the line only shows whether one is set.
    line("password", c.password.empty() ? "" : "(set)");
    line("ca_file", c.caFile);
    line("cert_file", c.certFile);
    line("key_file", c.keyFile);
    line("session_expiry", c.sessionExpiry);
    line("max_queued", c.maxQueued);
    line("reconnect_max", c.reconnectMax);
    line("protocol_version", mqttif::protocolVersionName(c.protocolVersion));
    line("availability_topic", c.availabilityTopic);
    line("payload_online", c.payloadOnline);
    line("payload_offline", c.payloadOffline);
    line("availability_retain", c.availabilityRetain);
}

// True when the layer's initialize would accept the file. Unlike the layer, an absent file at
// the default place is reported too: a check is asked about a file that should be there.
bool checkMqttConfig(const std::string& chosen, std::ostream& out, std::ostream& err) {
    bool explicitPath = false;
    // With `chosen` empty, this is the path the layer would look up itself.
    const std::string path = mqttif::configPath(chosen, explicitPath);
    mqttif::Config config;
    std::string error;
    // Any load failure ends the check of this file: one error line, no display, and a result of
    // false.
    if (!mqttif::loadConfig(path, false, config, error)) {
        err << "vppcmd: MQTT layer: " << error << "\n";
        return false;
    }
    // Unknown keys are reported but do not fail the check.
    for (const auto& key : config.ignoredKeys) {
        err << "vppcmd: MQTT layer configuration file " << path << ": \"" << key << "\" ignored: unknown key\n";
    }
    out << "\nMQTT layer configuration file " << path << "\n";
    showMqttConfig(config, out);
    return true;
}

}  // namespace

int checkConfig(const std::string& settingFile, const std::string& mqttConfigFile, std::ostream& out,
                std::ostream& err) {
    // Both checks always run, so a single call reports the errors of both files.
    const bool settingsUsable = checkSettings(settingFile, out, err);
    const bool mqttUsable = checkMqttConfig(mqttConfigFile, out, err);
    // Flushed before the failure line so that the whole display comes before it when both streams
    // reach the same terminal.
    out.flush();
    if (!settingsUsable || !mqttUsable) {
        err << "vppcmd: configuration check failed\n";
        return 1;
    }
    return 0;
}

}  // namespace orvvpp
