// The reload of the application object: both files read again, checked, and applied live.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/dez_cmd.h"
#include "app/ConfigCheck.h"
#include "conn/MqttLayer.h"
#include "wire/LogLocation.h"

namespace orvvpp::app {

namespace {

// The MQTT layer's file as it stands (empty when it cannot be read): a reload hands the layer
// its file only when this changed, so that an edit of the settings alone leaves the link be.
std::string mqttFileText(const std::string& chosen) {
    // Any difference in the file's bytes, comments and spacing included, counts as a change, since
    // reloadMqtt compares the whole text.
    std::ifstream in(conn::mqttConfigPath(chosen));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds the comma list for the log: {"a", "b"} gives "a, b". An empty list gives an empty string,
// which the callers replace with "none" or do not log.
std::string joined(const std::vector<std::string>& names) {
    std::string line;
    for (const auto& name : names) {
        line += (line.empty() ? "" : ", ") + name;
    }
    return line;
}

// An empty name matches every applied key of the section, as the "stats" check uses it. The
// section itself is always compared, so "" only matches keys filed under an empty section.
bool changed(const data::ReloadChanges& changes, std::string_view section, std::string_view name = "") {
    return std::any_of(changes.applied.begin(), changes.applied.end(), [&](const data::SettingKey* key) {
        return key->section == section && (name.empty() || key->name == name);
    });
}

}  // namespace

// Sets the baseline that reloadMqtt compares against. Without it the first reload finds the text
// changed whenever the file is not empty.
void dez_cmd::rememberMqttFile() { _mqttText = mqttFileText(_mqttConfigFile); }

// Both files are checked before anything is applied, so a refused reload leaves every setting and
// the link as they were. The MQTT layer goes first: a refusal there also leaves the settings
// untouched. systemd hears reloading and reloaded on every path, and the kept refusal shows in the
// status until a reload succeeds.
void dez_cmd::reloadSettings() {
    _systemd.reloading();
    const std::vector<ConfigError> errors = reloadErrors(_settingFilePath, _mqttConfigFile);
    std::vector<std::string> restart;
    std::string refused;
    if (!errors.empty()) {
        for (const auto& error : errors) {
            _logger->error(DEZ_AT("  reload refused : {} : {}"), error.path, error.reason);
        }
        // Only the first error reaches the status text; the log holds them all.
        refused = "reload refused: " + errors.front().path + ": " + errors.front().reason;
    } else {
        ConfigError layer;
        if (!reloadMqtt(restart, layer)) {
            _logger->error(DEZ_AT("  reload refused : {} : {}"), layer.path, layer.reason);
            refused = "reload refused: " + layer.path + ": " + layer.reason;
        }
    }
    if (!refused.empty()) {
        _reloadRefused = refused;
        _logger->flush();
        _systemd.reloaded(statusText());
        return;
    }
    const auto fresh = data::SettingData::readForCheck(_settingFilePath);
    // Keys that cannot change live come back in changes.restart and are only reported.
    const data::ReloadChanges changes = _setting->applyLive(*fresh);
    applyChanges(changes);
    std::vector<std::string> applied;
    for (const auto* key : changes.applied) {
        applied.push_back(data::qualifiedName(*key));
    }
    for (const auto* key : changes.restart) {
        restart.push_back(data::qualifiedName(*key));
    }
    _reloadRefused.clear();
    // The phase is reset only while it still shows the defaults note; any later phase is left
    // standing.
    if (!_defaultsNote.empty()) {
        // The file reads now: what it names runs, but for the keys that need a restart.
        if (_phase == _defaultsNote) {
            _phase = "serving";
        }
        _defaultsNote.clear();
    }
    _logger->info(DEZ_AT("  reload : settings applied -> {}"), applied.empty() ? "none" : joined(applied));
    if (!restart.empty()) {
        _logger->warn(DEZ_AT("  reload : needs a restart: {}"), joined(restart));
    }
    _logger->flush();
    _systemd.reloaded(statusText());
}

// An unchanged file returns true without calling the layer. On a refusal the old text stays the
// baseline, so the next reload tries again. needsRestart still takes the new text, and the layer's
// message joins the restart list.
bool dez_cmd::reloadMqtt(std::vector<std::string>& restart, ConfigError& why) {
    const std::string text = mqttFileText(_mqttConfigFile);
    if (text == _mqttText) {
        return true;
    }
    std::string message;
    const conn::MqttReloadResult result = conn::reloadMqttLayer(message);
    if (result == conn::MqttReloadResult::refused) {
        why = {conn::mqttConfigPath(_mqttConfigFile), message};
        return false;
    }
    _mqttText = text;
    if (result == conn::MqttReloadResult::needsRestart && !message.empty()) {
        restart.push_back(message);
    }
    _logger->info(DEZ_AT("  reload : MQTT layer configuration applied"));
    return true;
}

void dez_cmd::applyChanges(const data::ReloadChanges& changes) {
    // Any of the four log keys reopens the file once.
    if (changed(changes, "log", "log_dir") || changed(changes, "log", "log_file") ||
        changed(changes, "log", "log_max_bytes") || changed(changes, "log", "log_counts")) {
        // A log_max_bytes of 0 or less becomes 1, and a negative log_counts becomes 0, before the
        // cast to size_t.
        const auto maxBytes = static_cast<std::size_t>(std::max(1, _setting->getIntValue("log_max_bytes")));
        const auto counts = static_cast<std::size_t>(std::max(0, _setting->getIntValue("log_counts")));
        const std::string before = _logFile.path();
        std::string error;
        // On failure the log keeps writing to the file it had before.
        if (_logFile.reopen(_setting->getLogFilePath(), maxBytes, counts, error)) {
            _logger->info(DEZ_AT("  reload : log file {} opened (was {})"), _logFile.path(), before);
        } else {
            _logger->error(DEZ_AT("  reload : cannot open the log file {} : {} : writing on to {}"),
                           _setting->getLogFilePath(), error, before);
        }
    }
    // The clamp keeps the level in spdlog's range: -1 becomes trace (0) and anything above off
    // becomes off.
    if (changed(changes, "log", "log_level")) {
        // Through the log file, so that the journal copy keeps its warnings whatever the level.
        _logFile.setLevel(static_cast<spdlog::level::level_enum>(
            std::clamp(_setting->getLogLevel(), 0, static_cast<int32_t>(spdlog::level::off))));
    }
    // Unlike at start, a value of 0 or less becomes 1 ms here.
    if (changed(changes, "", "execute_wait_interval")) {
        _passInterval = std::chrono::milliseconds(std::max(1, _setting->getIntValue("execute_wait_interval")));
    }
    if (changed(changes, "exec_param", "max_workers")) {
        _workers->setMaxWorkers(_setting->getIntValue("max_workers"));
    }
    if (changed(changes, "exec_param", "max_waiting")) {
        _waitingLimit->setBound(_setting->getIntValue("max_waiting"));
    }
    if (changed(changes, "exec_param", "wake_on_message")) {
        _wakeOnMessage.store(_setting->getBoolValue("wake_on_message"));
        // Starts counted under the old rule would hold the next passes back.
        _recentStarts.clear();
    }
    // A change to any key of the section reloads the statistics.
    if (changed(changes, "stats")) {
        reloadStats();
    }
}

}  // namespace orvvpp::app
