// `vppcmd --check-config`: both configuration files read as the daemon reads them, and what a
// start would trip on.
#include "app/ConfigCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <streambuf>

#include "data/SettingsDisplay.h"
#include "wire/MessageConstants.h"
#include "data/SettingData.h"
#include "conn/MqttLayer.h"
#include "store/ResultStore.h"
#include "proc/FileAccess.h"
#include "stats/StatsSettings.h"
#include "proc/UnitPaths.h"

namespace orvvpp::app {

namespace {

// Collects the problems of one file, each printed as it is found.
class Problems {
public:
    Problems(std::ostream& err, std::string file, std::string path = "",
             std::vector<ConfigError>* errors = nullptr)
        : _err(err), _file(std::move(file)), _path(std::move(path)), _errorList(errors) {}

    void error(const std::string& key, const std::string& reason) { report("error", key, reason); }
    void warning(const std::string& key, const std::string& reason) { report("warning", key, reason); }
    int errors() const { return _errors; }

private:
    void report(const char* severity, const std::string& key, const std::string& reason) {
        _err << "vppcmd: " << severity << ": " << _file << ": ";
        if (!key.empty()) {
            _err << '"' << key << "\": ";
        }
        _err << reason << "\n";
        if (severity[0] == 'e') {
            ++_errors;
            if (_errorList != nullptr) {
                _errorList->push_back({_path, key.empty() ? reason : '"' + key + "\": " + reason});
            }
        }
    }

    std::ostream& _err;
    const std::string _file;
    const std::string _path;
    std::vector<ConfigError>* _errorList;  // also collects the errors when set
    int _errors = 0;
};

std::string errnoText(int error) { return std::strerror(error); }

// Why the log folder cannot be written, or made where it is missing, or nothing.
std::optional<std::string> unwritableFolder(const std::filesystem::path& folder) {
    std::filesystem::path existing = folder;
    std::error_code ec;
    while (!existing.empty() && !std::filesystem::exists(existing, ec)) {
        if (existing == existing.parent_path()) {
            break;
        }
        existing = existing.parent_path();
    }
    if (existing.empty()) {
        existing = ".";
    }
    const std::string what = existing == folder ? "" : "cannot be created: ";
    if (!std::filesystem::is_directory(existing, ec)) {
        return what + existing.string() + ": " + errnoText(ENOTDIR);
    }
    if (access(existing.c_str(), W_OK | X_OK) != 0) {
        return what + existing.string() + ": " + errnoText(errno);
    }
    return std::nullopt;
}

// Why the program that a generator command line starts with cannot be run, or nothing.
std::optional<std::string> unrunnableProgram(const std::string& commandLine) {
    const auto begin = commandLine.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return std::string("empty command");
    }
    const std::string program = commandLine.substr(begin, commandLine.find_first_of(" \t", begin) - begin);
    auto runnable = [](const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && access(path.c_str(), X_OK) == 0;
    };
    if (program.find('/') != std::string::npos) {
        if (runnable(program)) {
            return std::nullopt;
        }
        struct stat st {};
        const int error = stat(program.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : EACCES;
        return program + ": " + errnoText(error);
    }
    // A name the shell looks up: a built-in such as echo is found as a program too.
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (const auto& dir : data::SettingData::splitString(dirs, ':')) {
        if (runnable((dir.empty() ? "." : dir) + "/" + program)) {
            return std::nullopt;
        }
    }
    return program + ": not found in PATH";
}

// False, with the error, for a file that a start cannot take either (it falls back to the
// built-in defaults).
bool settingsFileReadable(const data::SettingData& setting, Problems& problems) {
    switch (setting.getFileResult()) {
    case data::SettingData::FILE_READ:
        return true;
    case data::SettingData::FILE_CANNOT_OPEN:
        problems.error("", "cannot open: " + setting.getFileError());
        break;
    case data::SettingData::FILE_NOT_JSON:
        problems.error("", "is not valid JSON: " + setting.getFileError());
        break;
    case data::SettingData::FILE_NOT_OBJECT:
        problems.error("", setting.getFileError());
        break;
    }
    return false;
}

void checkSettingsFile(const data::SettingData& setting, Problems& problems) {
    if (!settingsFileReadable(setting, problems)) {
        return;
    }
    for (const auto& ignored : setting.getIgnoredSettings()) {
        problems.error(ignored.key, ignored.reason);
    }
    for (const auto& wrong : stats::statsSettingProblems(setting, true)) {
        problems.error(wrong.key, wrong.reason);
    }
}

// What the settings name: the log folder, the group and system settings files, the generators.
void checkNamedPaths(const data::SettingData& setting, Problems& problems) {
    const std::filesystem::path logFile = setting.getLogFilePath();
    std::error_code ec;
    if (std::filesystem::is_directory(logFile, ec)) {
        problems.error("log.log_file", logFile.string() + ": " + errnoText(EISDIR));
    } else if (auto why = unwritableFolder(logFile.parent_path())) {
        problems.error("log.log_dir", "the log folder " + *why);
    }
    if (auto why = proc::logDirOutsideUnit(logFile.parent_path().string())) {
        problems.warning("log.log_dir", *why);
    }
    const std::filesystem::path statsFile = setting.text(data::keys::stats_file);
    if (!statsFile.empty()) {
        if (auto why = proc::folderOutsideUnit(statsFile.parent_path().string(), "the statistics file's folder")) {
            problems.warning("stats.file", *why);
        }
    }
    const std::filesystem::path store = setting.text(data::keys::store_path);
    if (!store.empty()) {
        if (std::filesystem::is_directory(store, ec)) {
            problems.error("store.path", store.string() + ": " + errnoText(EISDIR));
        } else if (auto why = unwritableFolder(store.parent_path().empty() ? "." : store.parent_path())) {
            // The daemon would serve on memory, but not as configured.
            problems.error("store.path", "the store's folder " + *why + " (results would be kept in memory only)");
        }
        if (auto why = proc::folderOutsideUnit(store.parent_path().string(), "the store's folder")) {
            problems.warning("store.path", *why + " (results would be kept in memory only)");
        }
        // Every waiting command has its record in the store, within its bound.
        const auto waiting = static_cast<std::uint64_t>(setting.number(data::keys::max_waiting_bytes));
        const auto room = store::rowRoom(static_cast<std::uint64_t>(setting.number(data::keys::store_max_bytes)));
        if (waiting > room) {
            problems.error("exec_param.max_waiting_bytes",
                           std::to_string(waiting) + " is more than the store can hold of waiting commands (" +
                               std::to_string(room) + " bytes, four tenths of store.max_bytes)");
        }
    }
    if (auto why = proc::unreadableFile(setting.text(data::keys::file_group))) {
        problems.warning("mqtt.file_group", *why + " (the group name is \"all\")");
    }
    if (auto why = proc::unreadableFile(setting.text(data::keys::systemsetting_xml))) {
        problems.warning("hello.systemsetting_xml", *why + " (the hello goes without the devices)");
    }
    if (auto why = unrunnableProgram(setting.text(data::keys::cmd_substrate_code))) {
        problems.warning("cmd_substrate_code", *why + " (the hello goes without the substrate code)");
    }
    if (setting.getPlatform().find(wire::PLATFORM_TAROLINK) != std::string::npos) {
        if (auto why = unrunnableProgram(setting.text(data::keys::cmd_ssid_generater))) {
            problems.warning("cmd_ssid_generater", *why + " (the hello goes without the Wi-Fi AP SSID)");
        }
    }
}

int checkSettings(const data::SettingData* setting, bool quiet, std::ostream& out, std::ostream& err,
                  std::vector<ConfigError>* errors = nullptr) {
    const std::string& path = setting->getSettingFilePath();
    Problems problems(err, "settings file " + path, path, errors);
    checkSettingsFile(*setting, problems);
    // The paths of an unusable file are the defaults': warnings about them would only hide
    // the one error that matters.
    if (setting->getFileResult() == data::SettingData::FILE_READ) {
        checkNamedPaths(*setting, problems);
    }
    if (quiet) {
        return problems.errors();
    }
    const bool usable = setting->getFileResult() == data::SettingData::FILE_READ;
    out << "settings file " << path << (usable ? "" : " (not usable: the built-in defaults are in effect)") << "\n";
    for (const auto& line : data::settingsDisplayLines(*setting, false)) {
        out << line.text << "\n";
    }
    out << data::OTHER_SETTINGS_HEADER << "\n";
    for (const auto& line : data::otherSettingsLines(*setting)) {
        out << line << "\n";
    }
    return problems.errors();
}

// The file as read once by the caller: a check reports an absent file at the default place, a
// reload goes by the start's rule.
int checkMqttConfig(const conn::MqttFile& file, bool quiet, std::ostream& out, std::ostream& err,
                    std::vector<ConfigError>* errors = nullptr) {
    const conn::MqttConfigReading reading = conn::checkMqttFile(file);
    const std::string& path = reading.path;
    Problems problems(err, "MQTT layer configuration file " + path, path, errors);
    if (!reading.read) {
        const std::string& error = reading.error;
        const std::string named = "configuration file " + path + ": ";
        const std::string reason = error.rfind(named, 0) == 0 ? error.substr(named.size()) : error;
        // A refusal that names its key ("\"topic_sub\" must not ...") is shown as every other
        // problem of a key.
        const std::size_t close = reason.size() > 1 && reason[0] == '"' ? reason.find('"', 1) : std::string::npos;
        if (close != std::string::npos && reason.find_first_not_of(' ', close + 1) != std::string::npos) {
            problems.error(reason.substr(1, close - 1), reason.substr(reason.find_first_not_of(' ', close + 1)));
            return 1;
        }
        err << "vppcmd: error: MQTT layer: " << error << "\n";
        if (errors != nullptr) {
            errors->push_back({path, reason});
        }
        return 1;
    }
    for (const auto& problem : reading.problems) {
        if (problem.error) {
            problems.error(problem.key, problem.reason);
        } else {
            problems.warning(problem.key, problem.reason);
        }
    }
    if (!quiet) {
        out << "\nMQTT layer configuration file " << path << "\n";
        for (const auto& line : reading.shown) {
            out << line << "\n";
        }
    }
    return problems.errors();
}

// Discards what is written to it.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
};

}  // namespace

// Only what a start refuses too: a value that a start replaces by its default, with a warning,
// a reload replaces the same way. A settings file that cannot be read is refused rather than
// replaced by the built-in defaults wholesale, as a start must: the running values are closer
// to what it says.
std::vector<ConfigError> reloadErrors(const data::SettingData& setting, const conn::MqttFile& mqttFile) {
    NullBuffer nothing;
    std::ostream null(&nothing);
    std::vector<ConfigError> errors;
    const std::string& path = setting.getSettingFilePath();
    Problems settingsProblems(null, "settings file " + path, path, &errors);
    settingsFileReadable(setting, settingsProblems);
    const conn::MqttConfigReading reading = conn::checkMqttFile(mqttFile);
    if (!reading.read) {
        const std::string named = "configuration file " + reading.path + ": ";
        const std::string& error = reading.error;
        errors.push_back({reading.path, error.rfind(named, 0) == 0 ? error.substr(named.size()) : error});
        return errors;
    }
    Problems mqttProblems(null, "MQTT layer configuration file " + reading.path, reading.path, &errors);
    for (const auto& problem : reading.problems) {
        if (problem.startFails) {
            mqttProblems.error(problem.key, problem.reason);
        }
    }
    if (!reading.tlsFileError.empty()) {
        mqttProblems.error("", reading.tlsFileError);
    }
    return errors;
}

int checkConfig(const std::string& settingFile, const std::string& mqttConfigFile, bool quiet, std::ostream& out,
                std::ostream& err) {
    const auto setting = data::SettingData::readForCheck(settingFile);
    // Unlike a start, a check reports an absent file at the default place too.
    const int errors = checkSettings(setting.get(), quiet, out, err) +
                       checkMqttConfig(conn::readMqttFile(mqttConfigFile, false), quiet, out, err);
    out.flush();
    if (errors > 0) {
        err << "vppcmd: configuration check failed\n";
        return 1;
    }
    return 0;
}

}  // namespace orvvpp::app
