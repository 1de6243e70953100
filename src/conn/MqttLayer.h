// The MQTT layer seen from outside conn/: its file, a reload, the link's figures; main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvvpp::conn {

// The layer reads `path` from its next initialize or reload on. Main thread, before the start.
void setMqttConfigPath(const std::string& path);

// One thing in the file that the layer accepts but a start or a connection would trip on.
struct MqttConfigProblem {
    bool error;  // false: a warning, the daemon runs but degraded
    std::string key;
    std::string reason;
    bool startFails = false;  // an error that ends a start as well, which a reload then refuses
};

// The layer's configuration file, read the way the layer reads it. Connects nowhere.
struct MqttConfigReading {
    std::string path;
    bool read = false;
    // Why the file cannot be used, in the layer's words, when it was not read.
    std::string error;
    // The rest is filled only when the file was read.
    std::vector<MqttConfigProblem> problems;
    // Each key with its value as --check-config shows it (a password as "(set)").
    std::vector<std::string> shown;
    // The broker list as one line, for the reason of a failed start.
    std::string brokers;
    // "KEY PATH: reason" for a TLS file that an ssl:// broker needs and that cannot be read;
    // empty for tcp:// brokers, whose start a stale key must not stop.
    std::string tlsFileError;
};

// The layer's file as read once, so that what a reload checks is what it applies.
struct MqttFile {
    std::string path;
    bool present = false;  // false: absent at the default place, the defaults apply
    std::string text;
    std::string error;  // why it cannot be read; empty when read or absent where it may be
};

// Reads the layer's file: `chosen` (the -m file) when not empty, else $MQTTIF_CONF when set,
// else the default place. An absent file at the default place gives
// the defaults when `defaultMayBeAbsent` (the start's rule), and an error otherwise.
MqttFile readMqttFile(const std::string& chosen, bool defaultMayBeAbsent);
// The file read the way the layer reads it, with what a check finds in it.
MqttConfigReading checkMqttFile(const MqttFile& file);
// Both of the above.
MqttConfigReading readMqttConfig(const std::string& chosen, bool defaultMayBeAbsent);

enum class MqttReloadResult { applied, needsRestart, refused };

// The layer applies `file`, as read and checked by the caller (a bad file changes nothing).
// `message` names the keys that need a restart, or why the file was refused. Main thread.
MqttReloadResult reloadMqttLayer(const MqttFile& file, std::string& message);

// The TLS files of the running session (ca_file, cert_file, key_file) whose content changed since
// the session took them, such as a certificate renewed at the same path. Main thread.
std::vector<std::string> renewedTlsFiles();

// The new broker connection that the last reload began, if any.
enum class ReloadLink { none, trying, connected, failed };
// Its outcome; `reason` gets the failure's line when failed.
ReloadLink reloadLinkOutcome(std::string& reason);

// Figures of the link since the start.
struct MqttLinkFigures {
    uint64_t connects = 0;  // sessions accepted and subscribed
    uint64_t losses = 0;    // sessions lost after being accepted
    uint64_t dropped = 0;   // messages the outbox gave up
    uint64_t refused = 0;   // messages the broker refused
    uint64_t selftestFailures = 0;  // start-up checks of libmosquitto that found a mismatch
    std::string broker;     // the broker in use or last tried; empty without a session
};

// False without a session. Does not wait on the network; any thread.
bool mqttLinkFigures(MqttLinkFigures& figures);

// Publishes `payload` retained on `topic` through the session's outbox. True when accepted.
bool publishRetained(const std::string& topic, const std::string& payload);

}  // namespace orvvpp::conn
