// `vppcmd --check-config`: both configuration files read as the daemon reads them, and what a
// start would trip on.
#include "proc/ConfigCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "data/SettingsDisplay.h"
#include "command/MessageConstants.h"
#include "data/SettingData.h"
#include "mqttif.h"
#include "mqttif_config.h"
#include "proc/UnitPaths.h"

namespace orvvpp {

namespace {

// Collects the problems of one file, each printed as it is found.
class Problems {
public:
    // The stream is held by reference and must outlive this object; `_file` opens every line this
    // object prints, so each message names the file it concerns.
    Problems(std::ostream& err, std::string file) : _err(err), _file(std::move(file)) {}

    void error(const std::string& key, const std::string& reason) { report("error", key, reason); }
    void warning(const std::string& key, const std::string& reason) { report("warning", key, reason); }
    int errors() const { return _errors; }

private:
    // A line reads like `vppcmd: error: settings file /etc/x.json: "log.log_dir": reason`, and an
    // empty key drops the quoted part. Only "error" lines are counted, told apart by their first
    // letter; warnings are printed but never count.
    void report(const char* severity, const std::string& key, const std::string& reason) {
        _err << "vppcmd: " << severity << ": " << _file << ": ";
        if (!key.empty()) {
            _err << '"' << key << "\": ";
        }
        _err << reason << "\n";
        if (severity[0] == 'e') {
            ++_errors;
        }
    }

    std::ostream& _err;
    const std::string _file;
    int _errors = 0;
};

std::string errnoText(int error) { return std::strerror(error); }

// Why `path` cannot be read as a file, or nothing.
std::optional<std::string> unreadableFile(const std::string& path) {
    // The checks run in order: a failed stat gives its own errno text (a missing file, say), a
    // folder gives the EISDIR text, and only then does access() test read permission for the real
    // user.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return path + ": " + errnoText(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        return path + ": " + errnoText(EISDIR);
    }
    if (access(path.c_str(), R_OK) != 0) {
        return path + ": " + errnoText(errno);
    }
    return std::nullopt;
}

// Why the log folder cannot be written, or made where it is missing, or nothing.
std::optional<std::string> unwritableFolder(const std::filesystem::path& folder) {
    // Walks up to the nearest folder that exists. For /var/log/a/b with only /var/log present, the
    // check lands on /var/log, and the message begins "cannot be created: " because that folder is
    // not the one asked about.
    std::filesystem::path existing = folder;
    std::error_code ec;
    while (!existing.empty() && !std::filesystem::exists(existing, ec)) {
        // The root is its own parent, so the walk ends there instead of looping.
        if (existing == existing.parent_path()) {
            break;
        }
        existing = existing.parent_path();
    }
    // A bare relative name such as "logs" has an empty parent, so the current folder is the one
    // that must be writable.
    if (existing.empty()) {
        existing = ".";
    }
    const std::string what = existing == folder ? "" : "cannot be created: ";
    // A file standing where a folder should be gives the ENOTDIR text.
    if (!std::filesystem::is_directory(existing, ec)) {
        return what + existing.string() + ": " + errnoText(ENOTDIR);
    }
    // Making or writing entries in a folder needs both write and search permission.
    if (access(existing.c_str(), W_OK | X_OK) != 0) {
        return what + existing.string() + ": " + errnoText(errno);
    }
    return std::nullopt;
}

// Why the program that a generator command line starts with cannot be run, or nothing.
std::optional<std::string> unrunnableProgram(const std::string& commandLine) {
    // Only the first blank-separated word is checked. In "  /usr/bin/gen --x" that word is
    // "/usr/bin/gen"; when there is no blank after it, substr takes the rest of the string.
    const auto begin = commandLine.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return std::string("empty command");
    }
    const std::string program = commandLine.substr(begin, commandLine.find_first_of(" \t", begin) - begin);
    auto runnable = [](const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && access(path.c_str(), X_OK) == 0;
    };
    // A name with a slash is used as written, relative to the current folder, and PATH is not
    // searched.
    if (program.find('/') != std::string::npos) {
        if (runnable(program)) {
            return std::nullopt;
        }
        struct stat st {};
        // The reason falls from the stat errno, to EISDIR for a folder, to EACCES for a file that
        // exists but cannot be run.
        const int error = stat(program.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : EACCES;
        return program + ": " + errnoText(error);
    }
    // A name the shell looks up: a built-in such as echo is found as a program too.
    const char* path = std::getenv("PATH");
    // Without PATH the search falls back to this fixed list.
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (const auto& dir : data::SettingData::splitString(dirs, ':')) {
        // An empty PATH entry stands for the current folder.
        if (runnable((dir.empty() ? "." : dir) + "/" + program)) {
            return std::nullopt;
        }
    }
    return program + ": not found in PATH";
}

// A file that could not be read or parsed gives one error with no key and ends the check. A read
// file gives one counted error for each ignored or out-of-range setting.
void checkSettingsFile(const data::SettingData& setting, Problems& problems) {
    switch (setting.getFileResult()) {
    case data::SettingData::FILE_READ:
        break;
    case data::SettingData::FILE_CANNOT_OPEN:
        problems.error("", "cannot open: " + setting.getFileError());
        return;
    case data::SettingData::FILE_NOT_JSON:
        problems.error("", "is not valid JSON: " + setting.getFileError());
        return;
    case data::SettingData::FILE_NOT_OBJECT:
        problems.error("", setting.getFileError());
        return;
    }
    for (const auto& ignored : setting.getIgnoredSettings()) {
        problems.error(ignored.key, ignored.reason);
    }
    for (const auto& doubtful : setting.getOutOfRangeSettings()) {
        problems.error(doubtful.key, doubtful.reason);
    }
}

// What the settings name: the log folder, the group and system settings files, the generators.
void checkNamedPaths(const data::SettingData& setting, Problems& problems) {
    const std::filesystem::path logFile = setting.getLogFilePath();
    std::error_code ec;
    // A log file path that is itself a folder is an error on its own. Otherwise the folder above
    // it must be writable, or creatable.
    if (std::filesystem::is_directory(logFile, ec)) {
        problems.error("log.log_file", logFile.string() + ": " + errnoText(EISDIR));
    } else if (auto why = unwritableFolder(logFile.parent_path())) {
        problems.error("log.log_dir", "the log folder " + *why);
    }
    // This runs whatever the result above, and only warns.
    if (auto why = logDirOutsideUnit(logFile.parent_path().string())) {
        problems.warning("log.log_dir", *why);
    }
    // Each of these only warns: the message says what the start goes without.
    if (auto why = unreadableFile(setting.getStringValue("file_group"))) {
        problems.warning("mqtt.file_group", *why + " (the group name is \"all\")");
    }
    if (auto why = unreadableFile(setting.getStringValue("systemsetting_xml"))) {
        problems.warning("hello.systemsetting_xml", *why + " (the hello goes without the devices)");
    }
    if (auto why = unrunnableProgram(setting.getStringValue("cmd_substrate_code"))) {
        problems.warning("cmd_substrate_code", *why + " (the hello goes without the substrate code)");
    }
    // The SSID generator is checked only when the platform string contains PLATFORM_TAROLINK.
    if (setting.getPlatform().find(command::PLATFORM_TAROLINK) != std::string::npos) {
        if (auto why = unrunnableProgram(setting.getStringValue("cmd_ssid_generater"))) {
            problems.warning("cmd_ssid_generater", *why + " (the hello goes without the Wi-Fi AP SSID)");
        }
    }
}

int checkSettings(const std::string& path, bool quiet, std::ostream& out, std::ostream& err) {
    // Problems go to `err` as they are found, before anything is listed on `out`.
    const auto setting = data::SettingData::readForCheck(path);
    Problems problems(err, "settings file " + path);
    checkSettingsFile(*setting, problems);
    // The paths of an unusable file are the defaults': warnings about them would only hide
    // the one error that matters.
    if (setting->getFileResult() == data::SettingData::FILE_READ) {
        checkNamedPaths(*setting, problems);
    }
    // Quiet mode skips the listing but returns the same error count.
    if (quiet) {
        return problems.errors();
    }
    // The listing is printed even for an unusable file, and then shows the defaults in effect.
    const bool usable = setting->getFileResult() == data::SettingData::FILE_READ;
    out << "settings file " << path << (usable ? "" : " (not usable: the built-in defaults are in effect)") << "\n";
    for (const auto& line : settingsDisplayLines(*setting, false)) {
        out << line.text << "\n";
    }
    out << OTHER_SETTINGS_HEADER << "\n";
    for (const auto& line : otherSettingsLines(*setting)) {
        out << line << "\n";
    }
    return problems.errors();
}

void showMqttConfig(const mqttif::Config& c, std::ostream& out) {
    // Each key is left-aligned in 25 columns so the values line up.
    auto line = [&out](const char* key, const auto& value) { out << fmt::format("     {:<25}= {}\n", key, value); };
    line("broker_uri", mqttif::brokerList(c));
    line("client_id", c.clientId);
    line("topic_sub", c.topicSub);
    line("topic_pub", c.topicPub);
    line("qos", c.qos);
    line("keepalive", c.keepalive);
    line("connect_timeout", c.connectTimeout);
    line("username", c.username);
    // Only whether a password is set is shown, never the password itself.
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

bool readableByOthers(const std::string& path) {
    struct stat st {};
    // A path that cannot be stat'ed counts as not readable by others.
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0;
}

// What the layer accepts but a start or a connection would trip on.
void checkMqttValues(const std::string& path, const mqttif::Config& c, Problems& problems) {
    for (const auto& key : c.ignoredKeys) {
        problems.error(key, "unknown key");
    }
    for (const auto& broker : c.brokers) {
        const std::string& host = broker.host;
        // A host ending in ".invalid", which is at least 8 bytes long, is taken as left over from
        // the example.
        if (host.size() >= 8 && host.compare(host.size() - 8, 8, ".invalid") == 0) {
            problems.error("broker_uri", "\"" + host + "\" is the example's placeholder: name the broker");
        }
    }
    for (const auto& [key, topic] : {std::pair<const char*, const std::string&>{"topic_sub", c.topicSub},
                                     std::pair<const char*, const std::string&>{"topic_pub", c.topicPub}}) {
        // The topic plus its terminating NUL must fit the buffer, so the longest topic allowed is
        // one byte shorter than the buffer.
        if (topic.size() + 1 > MQTTIF_TOPIC_BUFFER_SIZE) {
            problems.error(key,
                           fmt::format("{} bytes long, the most is {}", topic.size(), MQTTIF_TOPIC_BUFFER_SIZE - 1));
        }
    }
    for (const auto& [key, file] : {std::pair<const char*, const std::string&>{"ca_file", c.caFile},
                                    std::pair<const char*, const std::string&>{"cert_file", c.certFile},
                                    std::pair<const char*, const std::string&>{"key_file", c.keyFile}}) {
        // An empty path means that file is not configured, and it is skipped.
        if (file.empty()) {
            continue;
        }
        if (auto why = unreadableFile(file)) {
            problems.error(key, *why);
        }
    }
    if (!c.keyFile.empty() && readableByOthers(c.keyFile)) {
        problems.warning("key_file", c.keyFile + " is readable by every user: chmod o-r it");
    }
    if (!c.password.empty() && readableByOthers(path)) {
        problems.warning("password", "the file is readable by every user: chmod o-r it");
    }
}

// Unlike the layer, an absent file at the default place is reported too: a check is asked
// about a file that should be there.
int checkMqttConfig(const std::string& chosen, bool quiet, std::ostream& out, std::ostream& err) {
    bool explicitPath = false;
    const std::string path = mqttif::configPath(chosen, explicitPath);
    Problems problems(err, "MQTT layer configuration file " + path);
    mqttif::Config config;
    std::string error;
    // A file the layer cannot load prints its own line, bypasses Problems, and counts as exactly
    // one error.
    if (!mqttif::loadConfig(path, false, config, error)) {
        err << "vppcmd: error: MQTT layer: " << error << "\n";
        return 1;
    }
    checkMqttValues(path, config, problems);
    if (!quiet) {
        out << "\nMQTT layer configuration file " << path << "\n";
        showMqttConfig(config, out);
    }
    return problems.errors();
}

}  // namespace

int checkConfig(const std::string& settingFile, const std::string& mqttConfigFile, bool quiet, std::ostream& out,
                std::ostream& err) {
    // The addition does not short-circuit, so both files are always checked and a broken settings
    // file still lets the MQTT file be reported.
    const int errors = checkSettings(settingFile, quiet, out, err) + checkMqttConfig(mqttConfigFile, quiet, out, err);
    // The listing on `out` is flushed before the closing failure line goes to `err`.
    out.flush();
    // Only errors fail the check; warnings alone still give 0.
    if (errors > 0) {
        err << "vppcmd: configuration check failed\n";
        return 1;
    }
    return 0;
}

}  // namespace orvvpp
