// The daemon's configuration: a process-wide singleton filled at start, whose live keys a
// reload may change.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <picojson.h>

#include "data/SettingKeys.h"

namespace orvvpp::data {

// Channel number text -> true for a TCP channel (frames without CRC).
using ChannelTcpList = std::map<std::string, bool>;

// What a reload found changed: the keys it applied, and those that keep their old value
// until a restart.
struct ReloadChanges {
    std::vector<const SettingKey*> applied;
    std::vector<const SettingKey*> restart;
};

// The application's action for each Hook of the rows (main thread). A reload runs the actions
// of the applied keys, each once, in the order of Hook; a hook with no action does nothing.
class ApplyHooks {
public:
    ApplyHooks& on(Hook hook, std::function<void()> action);
    void run(const ReloadChanges& changes) const;

private:
    std::function<void()> _actions[static_cast<std::size_t>(Hook::Count)];
};

// Owned by its own static createInstance/deleteInstance. Read by every thread without a
// lock: each value sits in an atomic slot (a text as a pointer to a text that is never freed
// before the settings are), so that a reload on the main thread can change the live keys
// while workers read them. The channel table is guarded by _channelMutex.
class SettingData {
public:
    static constexpr const char* DEFAULT_SETTING_FILE = "/usr/local/etc/orvvpp/dez.conf";

    // Builds the singleton from DEFAULT_SETTING_FILE (or from `path`) when none exists.
    static void createInstance();
    static void createInstance(const std::string& path);
    static SettingData* getInstance();
    static void deleteInstance();

    // Settings from a settings-file text alone: the defaults overlaid with what `json` holds,
    // without the group file and the generators. Leaves the singleton alone. `result` is 0
    // when the text was read, 2 when it is not JSON (as for the file).
    static std::unique_ptr<SettingData> fromSettingText(const std::string& json, int& result);

    // Reads the settings file and the group file as createInstance does but runs neither
    // generator program, so that a file can be checked without side effects.
    static std::unique_ptr<SettingData> readForCheck(const std::string& path);

    // Outcome of reading the settings file, with the reason when it could not be used.
    enum FileResult { FILE_READ = 0, FILE_CANNOT_OPEN = 1, FILE_NOT_JSON = 2, FILE_NOT_OBJECT = 3 };
    FileResult getFileResult() const { return _fileResult; }
    const std::string& getFileError() const { return _fileError; }
    // Keys of the file that were not taken: a value of the wrong JSON type or out of its range
    // (the default is used instead), an unknown key. Start-up warns, --check-config fails.
    const std::vector<IgnoredSetting>& getIgnoredSettings() const { return _ignoredSettings; }
    const std::string& getSettingFilePath() const { return _settingFilePath; }

    virtual ~SettingData();

    // A key's value, by its handle (keys::max_workers); a number lies within its row's range.
    // The texts live as long as the settings: workers read them on every command, uncopied.
    const std::string& text(TextKey key) const;
    int32_t number(NumberKey key) const;
    bool flag(FlagKey key) const;
    // Any row's value as the documents write it: 1000, true, /var/local/orvlog.
    std::string valueText(const SettingKey& key) const;

    const std::string& getPlatform() const;
    const std::string& getGroupName() const;
    const std::string& getSubstrateCode() const;
    const std::string& getSsid() const;
    std::string getLogFilePath() const;

    // Main thread only: takes the values of `fresh` (the file read again) for the live keys that
    // differ, and names the others that differ. Derived values (group, substrate code, SSID)
    // stay.
    ReloadChanges applyLive(const SettingData& fresh);

    void setChannelTcpList(const ChannelTcpList& table);
    bool isTcpChannel(const std::string& channel) const;

    // Runs `command` through the shell and appends its standard output to `output`;
    // `status` receives the shell's wait status. False when the command could not be started.
    static bool ExecCmd(const char* command, std::string& output, int& status);

    // Splits at every `delimiter`; empty pieces are kept.
    static std::vector<std::string> splitString(const std::string& text, char delimiter);

private:
    struct TextOnly {};

    FileResult readSettingFile();
    // The file's content once read: read, not JSON or not a JSON object.
    FileResult readSettingText(const std::string& json);
    SettingData(const std::string& path, bool runGenerators);
    SettingData(TextOnly, const std::string& json, int& result);
    SettingData(const SettingData&) = delete;
    SettingData& operator=(const SettingData&) = delete;

    // Slot of each row of settingKeys(), by the row's index.
    struct Slot {
        std::atomic<int32_t> number{0};
        std::atomic<bool> flag{false};
        std::atomic<const std::string*> text{nullptr};
    };

    void setDefaults();
    void readKeys(const picojson::object& top);
    void setText(std::size_t index, const std::string& value);
    const Slot& slot(const SettingKey& key) const { return _slots[settingKeyIndex(key)]; }
    std::string readGroupName() const;
    static std::string firstLineOf(const std::string& command);

    static SettingData* instance;

    const std::string _settingFilePath;
    FileResult _fileResult = FILE_READ;
    std::string _fileError;
    std::vector<IgnoredSetting> _ignoredSettings;

    const std::unique_ptr<Slot[]> _slots;
    // Every text a slot pointed at: a reader may hold one while a reload moves the slot on.
    // Equal texts are kept once, so this grows only by the distinct values that reloads bring.
    std::mutex _textMutex;  // guards _texts against two writers; readers go through the slots
    std::deque<std::string> _texts;

    // Derived values, set at construction.
    std::string _groupName = "all";
    std::string _substrateCode;
    std::string _ssid;

    // Replaced by the hello command while device commands look channels up.
    mutable std::mutex _channelMutex;  // guards _channelTcpList
    ChannelTcpList _channelTcpList;
};

}  // namespace orvvpp::data
