// The reload: both files read again, checked, and applied live; main thread.
#include "app/Reload.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mqttif.h"
#include "mqttif_config.h"
#include "app/ConfigCheck.h"
#include "wire/LogLocation.h"

namespace orvvpp::app {

namespace {

// The MQTT layer's file as it stands (empty when it cannot be read): a reload hands the layer
// its file only when this changed, so that an edit of the settings alone leaves the link be.
std::string mqttFileText(const std::string& chosen) {
    bool explicitPath = false;
    std::ifstream in(mqttif::configPath(chosen, explicitPath));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string joined(const std::vector<std::string>& names) {
    std::string line;
    for (const auto& name : names) {
        line += (line.empty() ? "" : ", ") + name;
    }
    return line;
}

bool changed(const data::ReloadChanges& changes, std::string_view section, std::string_view name = "") {
    return std::any_of(changes.applied.begin(), changes.applied.end(), [&](const data::SettingKey* key) {
        return key->section == section && (name.empty() || key->name == name);
    });
}

}  // namespace

void Reload::rememberMqttFile() { _mqttText = mqttFileText(_ctx.mqttConfigFile); }

void Reload::run() {
    _ctx.systemd.reloading();
    const std::vector<ConfigError> errors = reloadErrors(_ctx.settingFilePath, _ctx.mqttConfigFile);
    std::vector<std::string> restart;
    std::string refused;
    if (!errors.empty()) {
        for (const auto& error : errors) {
            _ctx.logger->error("[{}:{}]  reload refused : {} : {}", DEZ_LOC, error.path, error.reason);
        }
        refused = "reload refused: " + errors.front().path + ": " + errors.front().reason;
    } else {
        ConfigError layer;
        if (!reloadMqtt(restart, layer)) {
            _ctx.logger->error("[{}:{}]  reload refused : {} : {}", DEZ_LOC, layer.path, layer.reason);
            refused = "reload refused: " + layer.path + ": " + layer.reason;
        }
    }
    if (!refused.empty()) {
        _ctx.reloadRefused = refused;
        _ctx.logger->flush();
        _ctx.systemd.reloaded(_ctx.statusText());
        return;
    }
    const auto fresh = data::SettingData::readForCheck(_ctx.settingFilePath);
    const data::ReloadChanges changes = _ctx.setting->applyLive(*fresh);
    applyChanges(changes);
    std::vector<std::string> applied;
    for (const auto* key : changes.applied) {
        applied.push_back(data::qualifiedName(*key));
    }
    for (const auto* key : changes.restart) {
        restart.push_back(data::qualifiedName(*key));
    }
    _ctx.reloadRefused.clear();
    if (!_ctx.defaultsNote.empty()) {
        // The file reads now: what it names runs, but for the keys that need a restart.
        if (_ctx.phase == _ctx.defaultsNote) {
            _ctx.phase = "serving";
        }
        _ctx.defaultsNote.clear();
    }
    _ctx.logger->info("[{}:{}]  reload : settings applied -> {}", DEZ_LOC, applied.empty() ? "none" : joined(applied));
    if (!restart.empty()) {
        _ctx.logger->warn("[{}:{}]  reload : needs a restart: {}", DEZ_LOC, joined(restart));
    }
    _ctx.logger->flush();
    _ctx.systemd.reloaded(_ctx.statusText());
}

bool Reload::reloadMqtt(std::vector<std::string>& restart, ConfigError& why) {
    const std::string text = mqttFileText(_ctx.mqttConfigFile);
    if (text == _mqttText) {
        return true;
    }
    char message[512] = {};
    const int result = mqttif_reload(message, sizeof message);
    if (result < 0) {
        bool explicitPath = false;
        why = {mqttif::configPath(_ctx.mqttConfigFile, explicitPath), message};
        return false;
    }
    _mqttText = text;
    if (result == 1 && message[0] != '\0') {
        restart.emplace_back(message);
    }
    _ctx.logger->info("[{}:{}]  reload : MQTT layer configuration applied", DEZ_LOC);
    return true;
}

void Reload::applyChanges(const data::ReloadChanges& changes) {
    if (changed(changes, "log", "log_dir") || changed(changes, "log", "log_file") ||
        changed(changes, "log", "log_max_bytes") || changed(changes, "log", "log_counts")) {
        const auto maxBytes = static_cast<std::size_t>(std::max(1, _ctx.setting->getIntValue("log_max_bytes")));
        const auto counts = static_cast<std::size_t>(std::max(0, _ctx.setting->getIntValue("log_counts")));
        const std::string before = _ctx.logFile.path();
        std::string error;
        if (_ctx.logFile.reopen(_ctx.setting->getLogFilePath(), maxBytes, counts, error)) {
            _ctx.logger->info("[{}:{}]  reload : log file {} opened (was {})", DEZ_LOC, _ctx.logFile.path(), before);
        } else {
            _ctx.logger->error("[{}:{}]  reload : cannot open the log file {} : {} : writing on to {}", DEZ_LOC,
                           _ctx.setting->getLogFilePath(), error, before);
        }
    }
    if (changed(changes, "log", "log_level")) {
        // Through the log file, so that the journal copy keeps its warnings whatever the level.
        _ctx.logFile.setLevel(static_cast<spdlog::level::level_enum>(
            std::clamp(_ctx.setting->getLogLevel(), 0, static_cast<int32_t>(spdlog::level::off))));
    }
    if (changed(changes, "", "execute_wait_interval")) {
        _loop.setPassInterval(std::chrono::milliseconds(std::max(1, _ctx.setting->getIntValue("execute_wait_interval"))));
    }
    if (changed(changes, "exec_param", "max_workers")) {
        _ctx.workers->setMaxWorkers(_ctx.setting->getIntValue("max_workers"));
    }
    if (changed(changes, "exec_param", "max_waiting")) {
        _ctx.waitingLimit->setBound(_ctx.setting->getIntValue("max_waiting"));
    }
    if (changed(changes, "exec_param", "wake_on_message")) {
        _ctx.wakeOnMessage.store(_ctx.setting->getBoolValue("wake_on_message"));
        // Starts counted under the old rule would hold the next passes back.
        _loop.forgetRecentStarts();
    }
    if (changed(changes, "stats")) {
        _ctx.stats.configure(*_ctx.setting);
    }
}

}  // namespace orvvpp::app
