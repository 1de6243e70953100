// logger.conf as read: the rows' values, what was not taken, and the file's object for the backends' own sections (immutable once read; main thread builds it).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <picojson.h>

#include "data/SettingRules.h"
#include "front/FrontSettings.h"
#include "loggerapp/LoggerKeys.h"

namespace orvvpp::loggerapp {

// Built by the main thread from the file at start and at each reload, then read-only: a
// reload builds a new one and compares. A key whose value cannot be taken keeps its default
// (the daemon's range policy); start-up warns about it and --check-config fails on it.
class LoggerSettings {
public:
    static constexpr const char* DEFAULT_FILE = "/usr/local/etc/orvvpp/logger.conf";

    // The defaults alone.
    LoggerSettings();
    // The defaults overlaid with the file at `path`.
    static std::unique_ptr<LoggerSettings> fromFile(const std::string& path);
    // The defaults overlaid with a text already read.
    static std::unique_ptr<LoggerSettings> fromText(const std::string& json);

    data::SettingsFileResult fileResult() const { return _fileResult; }
    const std::string& fileError() const { return _fileError; }
    const std::string& path() const { return _path; }
    const std::vector<data::IgnoredSetting>& ignored() const { return _ignored; }

    const std::string& text(LoggerTextKey key) const { return _texts[index(key.row)]; }
    int32_t number(LoggerNumberKey key) const { return _numbers[index(key.row)]; }
    // Any row's value as the documents write it.
    std::string valueText(const LoggerKey& key) const;
    // The file's top-level object (empty when unread), for sections that the backends read
    // themselves (freeSections()).
    const picojson::object& root() const { return _root; }

    front::FrontSettings frontSettings() const;
    std::string logFilePath() const { return text(lkeys::log_dir) + "/" + text(lkeys::log_file); }
    // True when the front's address is not a loopback address (127.0.0.0/8 or ::1).
    bool listensBeyondLoopback() const;

    // The rows whose values differ between this and `other`.
    std::vector<const LoggerKey*> differences(const LoggerSettings& other) const;

    // Top-level names that no row holds but a backend reads from root(); not unknown keys.
    static const std::set<std::string>& freeSections();

private:
    static std::size_t index(LoggerRow row) { return static_cast<std::size_t>(row); }
    void read(const picojson::value& root);

    std::string _path;
    data::SettingsFileResult _fileResult = data::SettingsFileResult::Read;
    std::string _fileError;
    std::vector<data::IgnoredSetting> _ignored;
    std::vector<std::string> _texts;
    std::vector<int32_t> _numbers;
    picojson::object _root;
};

}  // namespace orvvpp::loggerapp
