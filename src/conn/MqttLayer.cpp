// The MQTT layer seen from outside conn/; main thread (the figures and the publish: any thread).
#include "conn/MqttLayer.h"

#include <algorithm>

#include <fmt/format.h>

#include "mqttif.h"
#include "mqttif_config.h"
#include "proc/FileAccess.h"

namespace orvvpp::conn {

namespace {

// A deprecated key is read, but shown under the key that replaced it.
void showConfig(const mqttif::Config& c, std::vector<std::string>& shown) {
    // Walks the layer's key table in its own order, so the shown lines keep that order; a key with
    // replacedBy set adds no line of its own.
    for (std::size_t i = 0; i < mqttif::configKeyCount(); ++i) {
        const auto& key = mqttif::configKeys()[i];
        if (key.replacedBy != nullptr) {
            continue;
        }
        // The key name is padded to 25 columns after five spaces, so for a key "qos" the line is
        // five spaces, "qos", 22 spaces, then "= " and the value text.
        shown.push_back(fmt::format("     {:<25}= {}", key.name, mqttif::configValueText(c, key)));
    }
}

// What the layer accepts but a start or a connection would trip on.
void checkValues(const std::string& path, const mqttif::Config& c, std::vector<MqttConfigProblem>& problems) {
    // Records an error that does not end a start (startFails false); warnings are pushed directly
    // with error false.
    auto error = [&problems](const std::string& key, const std::string& reason) {
        problems.push_back({true, key, reason, false});
    };
    for (const auto& key : c.ignoredKeys) {
        error(key, "unknown key");
    }
    // A refused value: the layer takes the default with a warning; a deprecated key it takes.
    for (const auto& note : c.notes) {
        // A note without a substituted default becomes a warning; a note where the layer fell back
        // to a default is an error whose reason names that default.
        if (note.defaultUsed.empty()) {
            problems.push_back({false, note.key, note.reason, false});
        } else {
            error(note.key, note.reason + " (the default " + note.defaultUsed + " is used)");
        }
    }
    for (const auto& broker : c.brokers) {
        const std::string& host = broker.host;
        // The length test comes first because compare throws when its position is past the end;
        // "broker.invalid" (14 characters) is compared from position 6.
        if (host.size() >= 8 && host.compare(host.size() - 8, 8, ".invalid") == 0) {
            // Never resolved: a start fails on it after its round of attempts.
            problems.push_back({true, "broker_uri", "\"" + host + "\" is the example's placeholder: name the broker",
                                true});
        }
    }
    // Each pair binds a key name to a reference to the matching path in the config, so nothing is
    // copied; an empty path means the key is unset.
    for (const auto& [key, file] : {std::pair<const char*, const std::string&>{"ca_file", c.caFile},
                                    std::pair<const char*, const std::string&>{"cert_file", c.certFile},
                                    std::pair<const char*, const std::string&>{"key_file", c.keyFile}}) {
        if (file.empty()) {
            continue;
        }
        // A returned reason means the file cannot be read and is reported as an error under that
        // key.
        if (auto why = proc::unreadableFile(file)) {
            error(key, *why);
        }
    }
    if (!c.keyFile.empty() && proc::readableByOthers(c.keyFile)) {
        problems.push_back({false, "key_file", c.keyFile + " is readable by every user: chmod o-r it", false});
    }
    // The password is stored in the configuration file itself, so it is that file's permissions
    // that are checked.
    if (!c.password.empty() && proc::readableByOthers(path)) {
        problems.push_back({false, "password", "the file is readable by every user: chmod o-r it", false});
    }
}

}  // namespace

void setMqttConfigPath(const std::string& path) { mqttif_setConfigPath(path.c_str()); }

MqttFile readMqttFile(const std::string& chosen, bool defaultMayBeAbsent) {
    const mqttif::ConfigFile read = mqttif::readConfigFile(chosen, defaultMayBeAbsent);
    return MqttFile{read.path, read.present, read.text, read.error};
}

MqttConfigReading readMqttConfig(const std::string& chosen, bool defaultMayBeAbsent) {
    return checkMqttFile(readMqttFile(chosen, defaultMayBeAbsent));
}

MqttConfigReading checkMqttFile(const MqttFile& file) {
    MqttConfigReading reading;
    reading.path = file.path;
    mqttif::Config config;
    // On failure configFromFile has filled reading.error; read stays false and the remaining
    // fields stay empty.
    if (!mqttif::configFromFile(mqttif::ConfigFile{file.path, file.present, file.text, file.error}, config,
                                reading.error)) {
        return reading;
    }
    reading.read = true;
    checkValues(reading.path, config, reading.problems);
    showConfig(config, reading.shown);
    reading.brokers = mqttif::brokerList(config);
    // Only a TLS broker URI needs the certificate files, so only then is an unreadable one
    // reported.
    if (mqttif::usesTls(config.brokerUri)) {
        reading.tlsFileError = mqttif::unreadableTlsFile(config);
    }
    return reading;
}

MqttReloadResult reloadMqttLayer(const MqttFile& file, std::string& message) {
    char text[512] = {};
    // A negative result means refused and 1 means a restart is needed; any other result counts as
    // applied.
    const int result = mqttif_reloadText(file.text.c_str(), file.present ? 1 : 0, text, sizeof text);
    message = text;
    return result < 0 ? MqttReloadResult::refused : result == 1 ? MqttReloadResult::needsRestart : MqttReloadResult::applied;
}

std::vector<std::string> renewedTlsFiles() {
    char text[64] = {};
    std::vector<std::string> names;
    if (mqttif_tlsFilesChanged(text, sizeof text) > 0) {
        std::string list = text;
        // Using <= takes the last name after the final comma: "ca_file,key_file" gives "ca_file",
        // then find returns npos, min turns it into 16, and "key_file" is taken before from
        // becomes 17.
        for (std::size_t from = 0; from <= list.size();) {
            const std::size_t comma = std::min(list.find(',', from), list.size());
            names.push_back(list.substr(from, comma - from));
            from = comma + 1;
        }
    }
    return names;
}

ReloadLink reloadLinkOutcome(std::string& reason) {
    char text[512] = {};
    const int outcome = mqttif_reloadLink(text, sizeof text);
    reason = text;
    // Any code other than 0, 1 or -1 counts as no reload connection.
    switch (outcome) {
    case 0:
        return ReloadLink::trying;
    case 1:
        return ReloadLink::connected;
    case -1:
        return ReloadLink::failed;
    default:
        return ReloadLink::none;
    }
}

bool mqttLinkFigures(MqttLinkFigures& figures) {
    mqttif_stats link{};
    if (mqttif_getStats(&link) != 0) {
        return false;
    }
    figures.connects = link.connects;
    figures.losses = link.losses;
    figures.dropped = link.dropped;
    figures.refused = link.refused;
    figures.selftestFailures = link.selftest_failures;
    // Terminating the last byte keeps the copy inside the array even when the layer filled it to
    // the end.
    link.broker[sizeof link.broker - 1] = '\0';
    figures.broker = link.broker;
    return true;
}

bool publishRetained(const std::string& topic, const std::string& payload) {
    return mqttif_publish(topic.c_str(), payload.c_str(), 1) == 0;
}

}  // namespace orvvpp::conn
