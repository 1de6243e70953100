// Settings: built-in defaults, the JSON settings file, the group file and the generators.
#include "data/SettingData.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "proc/ShellCommand.h"
#include "wire/JsonNumber.h"
#include "wire/JsonParse.h"
#include "wire/MessageConstants.h"



namespace orvvpp::data {

namespace {

// Prefix of the one line the group file is searched for; readGroupName takes what follows its
// single '=' as the group name.
constexpr const char* KEY_GROUP = "dez_group";

}  // namespace

// The process-wide settings: null before createInstance and again after deleteInstance;
// getInstance hands back whatever it holds, so a caller before creation gets null.
SettingData* SettingData::instance = nullptr;

void SettingData::createInstance() { createInstance(DEFAULT_SETTING_FILE); }

void SettingData::createInstance(const std::string& path) {
    // A second call while settings exist keeps them and ignores `path`, so the first caller's file
    // wins.
    if (instance == nullptr) {
        instance = new SettingData(path, true);
    }
}

std::unique_ptr<SettingData> SettingData::readForCheck(const std::string& path) {
    // runGenerators is false: both files are read as for the singleton, but neither shell command
    // runs and the substrate code and SSID stay empty; the caller owns the result.
    return std::unique_ptr<SettingData>(new SettingData(path, false));
}

SettingData* SettingData::getInstance() { return instance; }

void SettingData::deleteInstance() {
    // Deleting null does nothing, so a second deleteInstance, or one before createInstance, only
    // leaves instance null.
    delete instance;
    instance = nullptr;
}

SettingData::SettingData(const std::string& path, bool runGenerators)
    : _settingFilePath(path), _slots(new Slot[settingKeyCount()]) {
    // Defaults go in first so that a key the file lacks or refuses keeps its row's value; the
    // group file is found through the file_group key, so it is read only after the settings file.
    // When it cannot be opened or names no group, readGroupName hands back _groupName, which here
    // still holds its initializer "all".
    setDefaults();
    _fileResult = readSettingFile();
    _groupName = readGroupName();
    // An unusable file leaves the defaults; start-up reports it, once a log exists.
    if (!runGenerators) {
        return;
    }
    // Each generator yields its first output line, or an empty text when it fails; the SSID is
    // produced only when the platform text contains the tarolink constant, and stays empty on any
    // other platform.
    _substrateCode = firstLineOf(text(keys::cmd_substrate_code));
    if (getPlatform().find(wire::PLATFORM_TAROLINK) != std::string::npos) {
        _ssid = firstLineOf(text(keys::cmd_ssid_generater));
    }
}

SettingData::SettingData(TextOnly, const std::string& json, int& result)
    : _settingFilePath(), _slots(new Slot[settingKeyCount()]) {
    // Same defaults-then-overlay order as the file constructor, but with no path, no group file
    // and no generators: the group stays "all" and the derived values stay empty.
    setDefaults();
    _fileResult = readSettingText(json);
    // Only a text that is not JSON is reported, on standard error, and only it makes `result` 2.
    if (_fileResult == FILE_NOT_JSON) {
        std::cerr << _fileError << std::endl;
    }
    // As for the file: a text that is JSON but not an object leaves the defaults, silently.
    result = _fileResult == FILE_NOT_JSON ? 2 : 0;
}

std::unique_ptr<SettingData> SettingData::fromSettingText(const std::string& json, int& result) {
    return std::unique_ptr<SettingData>(new SettingData(TextOnly{}, json, result));
}

SettingData::~SettingData() = default;

SettingData::FileResult SettingData::readSettingFile() {
    picojson::value root;
    // readKeys is reached only for a Read result, the case where the root is a JSON object; the
    // cast keeps the outcome's number, so SettingsFileResult and FileResult must number their
    // cases alike, 0 for read up to 3 for not an object.
    const auto result = readSettingsFile(_settingFilePath, root, _fileError);
    if (result == SettingsFileResult::Read) {
        readKeys(root.get<picojson::object>());
    }
    return static_cast<FileResult>(result);
}

SettingData::FileResult SettingData::readSettingText(const std::string& json) {
    picojson::value root;
    const auto result = readSettingsText(json, root, _fileError);
    if (result == SettingsFileResult::Read) {
        readKeys(root.get<picojson::object>());
    }
    return static_cast<FileResult>(result);
}

void SettingData::setDefaults() {
    // Every row takes its number and flag defaults whatever its type, but only text rows get a
    // text pointer; the text slot of a number or flag row stays null and must never be
    // dereferenced.
    for (std::size_t i = 0; i < settingKeyCount(); ++i) {
        const SettingKey& key = settingKeys()[i];
        _slots[i].number.store(key.number);
        _slots[i].flag.store(key.flag);
        if (key.type == KeyType::Text) {
            setText(i, key.text);
        }
    }
}

void SettingData::setText(std::size_t index, const std::string& value) {
    // Interns the value: an equal text already kept is reused, so switching log_dir between two
    // values over many reloads keeps just two texts. A deque leaves earlier elements in place on
    // emplace_back, so pointers already handed to readers stay valid.
    const std::string* kept = nullptr;
    {
        std::lock_guard<std::mutex> lock(_textMutex);
        for (const auto& text : _texts) {
            if (text == value) {
                kept = &text;
                break;
            }
        }
        if (kept == nullptr) {
            kept = &_texts.emplace_back(value);
        }
    }
    // Published after the lock is released; this release store pairs with the acquire load in
    // text(), so a reader that sees the new pointer also sees the string's contents.
    _slots[index].text.store(kept, std::memory_order_release);
}

// A key that is absent or cannot be taken keeps its default (rules::readRows).
void SettingData::readKeys(const picojson::object& top) {
    rules::readRows(settingKeys(), settingKeyCount(), top, _ignoredSettings,
                    [this](std::size_t i, const picojson::value& value, int32_t number) {
                        // readRows calls back once per taken row with its index; a number row
                        // stores the `number` it passes, while text and flag rows take their value
                        // from the JSON value itself.
                        switch (settingKeys()[i].type) {
                        case KeyType::Text:
                            setText(i, value.get<std::string>());
                            break;
                        case KeyType::Number:
                            _slots[i].number.store(number);
                            break;
                        case KeyType::Flag:
                            _slots[i].flag.store(value.get<bool>());
                            break;
                        }
                    });
}

ApplyHooks& ApplyHooks::on(Hook hook, std::function<void()> action) {
    // A later call for the same hook replaces the earlier action; returning *this lets the
    // application chain its on() calls.
    _actions[static_cast<std::size_t>(hook)] = std::move(action);
    return *this;
}

void ApplyHooks::run(const ReloadChanges& changes) const {
    // Hooks are gathered first and run afterwards, so a hook shared by several changed keys runs
    // once: changing log_dir and log_counts together runs LogFile a single time. Restart keys
    // never reach `applied`, so nothing of theirs runs here.
    bool due[static_cast<std::size_t>(Hook::Count)] = {};
    for (const SettingKey* key : changes.applied) {
        due[static_cast<std::size_t>(key->hook)] = true;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(Hook::Count); ++i) {
        if (due[i] && _actions[i]) {
            _actions[i]();
        }
    }
}

ReloadChanges SettingData::applyLive(const SettingData& fresh) {
    // Each row is compared by its type. For example, with max_workers 32 here and 64 in `fresh`,
    // the slot takes 64 and the key lands in `applied`; a changed platform lands in `restart` and
    // keeps its old value.
    ReloadChanges changes;
    for (std::size_t i = 0; i < settingKeyCount(); ++i) {
        const SettingKey& key = settingKeys()[i];
        const Slot& now = _slots[i];
        const Slot& then = fresh._slots[i];
        // Text pointers are dereferenced only for text rows, the only rows whose slots setDefaults
        // fills with one.
        const bool differs = key.type == KeyType::Text     ? *now.text.load() != *then.text.load()
                             : key.type == KeyType::Number ? now.number.load() != then.number.load()
                                                           : now.flag.load() != then.flag.load();
        if (!differs) {
            continue;
        }
        if (key.apply == Apply::Restart) {
            changes.restart.push_back(&key);
            continue;
        }
        if (key.type == KeyType::Text) {
            setText(i, *then.text.load());
        } else {
            // Both number and flag are copied for a non-text row; the one its type does not use
            // holds the row's default in both objects, so copying it changes nothing.
            _slots[i].number.store(then.number.load());
            _slots[i].flag.store(then.flag.load());
        }
        changes.applied.push_back(&key);
    }
    return changes;
}

std::string SettingData::readGroupName() const {
    // The path comes from the file_group key. Lines starting with '#' are skipped; the first line
    // that starts with the prefix and splits into exactly two pieces at '=' gives the name, so
    // "dez_group=east" yields "east", while "dez_group=a=b" (three pieces) is passed over and the
    // search goes on.
    std::ifstream in(text(keys::file_group));
    if (!in) {
        return _groupName;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("#", 0) == 0) {
            continue;
        }
        if (line.rfind(KEY_GROUP, 0) != 0) {
            continue;
        }
        const auto pieces = splitString(line, '=');
        if (pieces.size() == 2) {
            return pieces[1];
        }
    }
    return _groupName;
}

std::vector<std::string> SettingData::splitString(const std::string& text, char delimiter) {
    // Each delimiter ends a piece and the tail after the last one is the final piece: "a==b" gives
    // "a", "", "b", an empty text gives one empty piece, and "x=" gives "x" and "".
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    while (true) {
        const auto pos = text.find(delimiter, start);
        if (pos == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

std::string SettingData::firstLineOf(const std::string& command) {
    try {
        std::string output;
        int status = -1;
        // The output is cut at its first newline, so "ABC123\nrest\n" gives "ABC123"; it is
        // returned only when the command started and the wait status is 0, a normal exit with code
        // 0, and any other outcome or an exception gives an empty text.
        const bool started = ExecCmd(command.c_str(), output, status);
        const auto nl = output.find('\n');
        if (nl != std::string::npos) {
            output.erase(nl);
        }
        return (started && status == 0) ? output : std::string();
    } catch (const std::exception&) {
        return std::string();
    }
}

// popen's shell would inherit the caller's signal mask, and the main loop blocks the signals
// it serves (SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2) in every thread: the shell is spawned
// here with those unblocked, so that the commands it runs keep their usual reactions.
bool SettingData::ExecCmd(const char* command, std::string& output, int& status) {
    return proc::runShell(command, output, status);
}

const std::string& SettingData::text(TextKey key) const {
    // The acquire load pairs with setText's release store; the returned reference stays valid
    // across reloads because _texts never gives up a text while the settings live.
    return *_slots[static_cast<std::size_t>(key.row)].text.load(std::memory_order_acquire);
}

int32_t SettingData::number(NumberKey key) const { return _slots[static_cast<std::size_t>(key.row)].number.load(); }

bool SettingData::flag(FlagKey key) const { return _slots[static_cast<std::size_t>(key.row)].flag.load(); }

std::string SettingData::valueText(const SettingKey& key) const {
    // A flag row leaves the switch and is written as "true" or "false"; a number row is written in
    // decimal, such as 1000.
    switch (key.type) {
    case KeyType::Text:
        return text(TextKey{key.row});
    case KeyType::Number:
        return std::to_string(number(NumberKey{key.row}));
    case KeyType::Flag:
        break;
    }
    return flag(FlagKey{key.row}) ? "true" : "false";
}

const std::string& SettingData::getPlatform() const { return text(keys::platform); }
const std::string& SettingData::getGroupName() const { return _groupName; }
const std::string& SettingData::getSubstrateCode() const { return _substrateCode; }
const std::string& SettingData::getSsid() const { return _ssid; }
// Both parts are read from the live slots on each call, so after a reload of log_dir or log_file
// the next call gives the new path.
std::string SettingData::getLogFilePath() const { return text(keys::log_dir) + "/" + text(keys::log_file); }

void SettingData::setChannelTcpList(const ChannelTcpList& table) {
    // The whole table is replaced at once under the lock, so a lookup sees either the old table or
    // the new one.
    std::lock_guard<std::mutex> lock(_channelMutex);
    _channelTcpList = table;
}

bool SettingData::isTcpChannel(const std::string& channel) const {
    // A channel missing from the table counts as not TCP, the same as one listed with false.
    std::lock_guard<std::mutex> lock(_channelMutex);
    auto it = _channelTcpList.find(channel);
    return it != _channelTcpList.end() && it->second;
}

}  // namespace orvvpp::data
