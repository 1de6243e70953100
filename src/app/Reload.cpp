// The reload: each file read once, checked, and applied live; main thread.
#include "app/Reload.h"

#include <chrono>
#include <string>
#include <vector>

#include "conn/MqttLayer.h"
#include "app/ConfigCheck.h"
#include "app/ReloadAnswer.h"
#include "wire/LogLocation.h"

namespace orvvpp::app {

namespace {

// The longest wait for a new connection's outcome: within `vppcmd --reload`'s own wait. The
// layer tells it within connect_timeout_ms per broker as a rule.
constexpr auto LINK_WAIT_BOUND = std::chrono::seconds(45);

std::string joined(const std::vector<std::string>& names) {
    std::string line;
    for (const auto& name : names) {
        line += (line.empty() ? "" : ", ") + name;
    }
    return line;
}

}  // namespace

Reload::Reload(AppContext& context, MainLoop& loop) : _ctx(context), _loop(loop), _answerFolder(reloadAnswerFolder()) {}

// The MQTT layer's file as it stands (empty when it cannot be read): a reload hands the layer
// its file only when this changed, so that an edit of the settings alone leaves the link be.
void Reload::rememberMqttFile() { _mqttText = conn::readMqttFile(_ctx.mqttConfigFile, true).text; }

void Reload::run() {
    if (_linkWait.active) {
        _linkWait.active = false;
        answer(_linkWait.requests, "", "connection unknown: a later reload came before the new connection's outcome");
    }
    _ctx.systemd.reloading();
    // Before the files are read: a request made before this reads the files as they are now.
    const std::vector<std::string> requests = takeReloadRequests(_answerFolder);
    // Each file read once: what is checked is what is applied.
    const auto fresh = data::SettingData::readForCheck(_ctx.settingFilePath);
    const conn::MqttFile mqttFile = conn::readMqttFile(_ctx.mqttConfigFile, true);
    const std::vector<ConfigError> errors = reloadErrors(*fresh, mqttFile);
    std::vector<std::string> applied;
    std::vector<std::string> restart;
    std::string refused;
    bool layerTook = false;  // the MQTT layer took a file: it may have begun a new connection
    if (!errors.empty()) {
        for (const auto& error : errors) {
            _ctx.logger->error(DEZ_AT("  reload refused : {} : {}"), error.path, error.reason);
        }
        refused = errors.front().path + ": " + errors.front().reason;
    } else {
        ConfigError layer;
        if (!reloadMqtt(mqttFile, applied, restart, layer, layerTook)) {
            _ctx.logger->error(DEZ_AT("  reload refused : {} : {}"), layer.path, layer.reason);
            refused = layer.path + ": " + layer.reason;
        }
    }
    if (!refused.empty()) {
        _ctx.reloadRefused = "reload refused: " + refused;
        _ctx.logger->flush();
        answer(requests, refused);
        return;
    }
    warnIgnoredSettings(*fresh);
    const data::ReloadChanges changes = _ctx.setting->applyLive(*fresh);
    applyHooks().run(changes);
    // As at a start: a statistics key replaced by its default turns the report off.
    for (const auto& ignored : fresh->getIgnoredSettings()) {
        if (ignored.key.rfind("stats.", 0) == 0) {
            _ctx.stats.configure(*fresh, true);
            break;
        }
    }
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
    _ctx.logger->info(DEZ_AT("  reload : settings applied -> {}"), applied.empty() ? "none" : joined(applied));
    if (!restart.empty()) {
        _ctx.logger->warn(DEZ_AT("  reload : needs a restart: {}"), joined(restart));
    }
    _ctx.logger->flush();
    std::string unused;
    if (layerTook && conn::reloadLinkOutcome(unused) != conn::ReloadLink::none) {
        // Answered by poll: "applied" would say nothing of a link that may be lost now.
        _linkWait = {true, requests, std::chrono::steady_clock::now() + LINK_WAIT_BOUND};
        return;
    }
    answer(requests, "");
}

void Reload::poll() {
    if (!_linkWait.active) {
        return;
    }
    std::string reason;
    const conn::ReloadLink outcome = conn::reloadLinkOutcome(reason);
    std::string link;
    if (outcome == conn::ReloadLink::connected || outcome == conn::ReloadLink::none) {
        _ctx.logger->info(DEZ_AT("  reload : new broker connection -> {}"), _ctx.upperConn->linkStatus());
    } else if (outcome == conn::ReloadLink::failed) {
        _ctx.logger->error(DEZ_AT("  reload : new broker connection failed : {} : serving on and trying again"),
                           reason);
        link = "connection failed: " + reason;
    } else if (std::chrono::steady_clock::now() >= _linkWait.deadline) {
        _ctx.logger->warn(DEZ_AT("  reload : new broker connection : no outcome within {} s"),
                          std::chrono::duration_cast<std::chrono::seconds>(LINK_WAIT_BOUND).count());
        link = "connection unknown: no outcome within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(LINK_WAIT_BOUND).count()) + " s";
    } else {
        return;
    }
    _ctx.logger->flush();
    _linkWait.active = false;
    answer(_linkWait.requests, "", link);
}

// The start's warnings, word for word: a value out of its range gets its default at a reload
// as it does at a start.
void Reload::warnIgnoredSettings(const data::SettingData& fresh) {
    const std::string& path = fresh.getSettingFilePath();
    for (const auto& ignored : fresh.getIgnoredSettings()) {
        if (ignored.defaultUsed.empty()) {
            _ctx.logger->warn(DEZ_AT("  settings file {} : \"{}\" ignored : {}"), path, ignored.key, ignored.reason);
        } else {
            _ctx.logger->warn(DEZ_AT("  settings file {} : \"{}\" {} : using the default {}"), path, ignored.key,
                              ignored.reason, ignored.defaultUsed);
        }
    }
}

void Reload::answer(const std::vector<std::string>& requests, const std::string& refused, const std::string& link) {
    _ctx.systemd.reloaded(_ctx.statusText());
    std::string error;
    if (!answerReloadRequests(_answerFolder, requests, refused, error, link)) {
        _ctx.logger->warn(DEZ_AT("  reload : cannot answer in {} : {}"), _answerFolder, error);
        _ctx.logger->flush();
    }
}

// The layer takes its file when it changed, or when a TLS file it names holds a new content
// (a certificate renewed at the same path), which is then named among the applied keys.
bool Reload::reloadMqtt(const conn::MqttFile& file, std::vector<std::string>& applied,
                        std::vector<std::string>& restart, ConfigError& why, bool& took) {
    const std::vector<std::string> renewed = conn::renewedTlsFiles();
    if (file.text == _mqttText && renewed.empty()) {
        return true;
    }
    std::string message;
    const conn::MqttReloadResult result = conn::reloadMqttLayer(file, message);
    if (result == conn::MqttReloadResult::refused) {
        why = {file.path, message};
        return false;
    }
    took = true;
    _mqttText = file.text;
    if (result == conn::MqttReloadResult::needsRestart && !message.empty()) {
        restart.emplace_back(message);
    }
    applied.insert(applied.end(), renewed.begin(), renewed.end());
    _ctx.logger->info(DEZ_AT("  reload : MQTT layer configuration applied"));
    return true;
}

// The application's action for each apply hook of the settings rows; the rows name the hook.
data::ApplyHooks Reload::applyHooks() {
    using data::Hook;
    data::ApplyHooks hooks;
    hooks.on(Hook::LogFile, [this] {
        const auto maxBytes = static_cast<std::size_t>(_ctx.setting->number(data::keys::log_max_bytes));
        const auto counts = static_cast<std::size_t>(_ctx.setting->number(data::keys::log_counts));
        const std::string before = _ctx.logFile.path();
        std::string error;
        if (_ctx.logFile.reopen(_ctx.setting->getLogFilePath(), maxBytes, counts, error)) {
            _ctx.logger->info(DEZ_AT("  reload : log file {} opened (was {})"), _ctx.logFile.path(), before);
        } else {
            _ctx.logger->error(DEZ_AT("  reload : cannot open the log file {} : {} : writing on to {}"),
                           _ctx.setting->getLogFilePath(), error, before);
        }
    });
    // Through the log file, so that the journal copy keeps its warnings whatever the level.
    hooks.on(Hook::LogLevel, [this] {
        _ctx.logFile.setLevel(static_cast<spdlog::level::level_enum>(_ctx.setting->number(data::keys::log_level)));
    });
    hooks.on(Hook::PassInterval, [this] {
        _loop.setPassInterval(std::chrono::milliseconds(_ctx.setting->number(data::keys::execute_wait_interval)));
    });
    hooks.on(Hook::MaxWorkers, [this] { _ctx.workers->setMaxWorkers(_ctx.setting->number(data::keys::max_workers)); });
    hooks.on(Hook::MaxWaiting, [this] { _ctx.waitingLimit->setBound(_ctx.setting->number(data::keys::max_waiting)); });
    hooks.on(Hook::WakeOnMessage, [this] {
        _ctx.wakeOnMessage.store(_ctx.setting->flag(data::keys::wake_on_message));
        // Starts counted under the old rule would hold the next passes back.
        _loop.forgetRecentStarts();
    });
    hooks.on(Hook::Stats, [this] { _ctx.stats.configure(*_ctx.setting); });
    return hooks;
}

}  // namespace orvvpp::app
