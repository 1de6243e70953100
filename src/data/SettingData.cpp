// Settings: built-in defaults, the JSON settings file, the group file and the generators.
#include "data/SettingData.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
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

#include "command/JsonNumber.h"
#include "command/JsonParse.h"
#include "command/MessageConstants.h"

extern char** environ;

namespace orvvpp::data {

namespace {

const char* jsonTypeName(const picojson::value& v) {
    if (v.is<picojson::null>()) return "null";
    if (v.is<bool>()) return "a boolean";
    if (v.is<double>()) return "a number";
    if (v.is<std::string>()) return "a string";
    if (v.is<picojson::array>()) return "an array";
    return "an object";
}

// Reads the keys of one object of the settings file. A key that is absent keeps its value
// silently; one that is present but not taken keeps it too and is recorded with the reason.
class KeyReader {
public:
    KeyReader(const picojson::object& obj, std::string prefix, std::vector<IgnoredSetting>& ignored)
        : _obj(obj), _prefix(std::move(prefix)), _ignored(ignored) {}

    void text(const char* key, std::string& out) {
        if (const auto* v = find(key, "a string", &picojson::value::is<std::string>)) {
            out = v->get<std::string>();
        }
    }

    // A number whose truncation does not fit (1e300) is not taken.
    void number(const char* key, int32_t& out) {
        if (const auto* v = find(key, "a number", &picojson::value::is<double>)) {
            if (auto value = command::truncatedJsonToInt32(v->get<double>())) {
                out = *value;
            } else {
                ignore(key, fmt::format("the number {} is outside the signed 32-bit range", v->get<double>()));
            }
        }
    }

    // The same within [min, max]; a value outside keeps the current one.
    void number(const char* key, int32_t& out, int32_t min, int32_t max) {
        int32_t value = out;
        number(key, value);
        if (value == out) {
            return;
        }
        if (value < min || value > max) {
            ignore(key, fmt::format("the number {} is outside {} to {}", value, min, max));
            return;
        }
        out = value;
    }

    void boolean(const char* key, bool& out) {
        if (const auto* v = find(key, "true or false", &picojson::value::is<bool>)) {
            out = v->get<bool>();
        }
    }

    // A section that is missing or not an object leaves its keys at their values.
    const picojson::object* section(const std::string& name) {
        const auto* v = find(name.c_str(), "an object", &picojson::value::is<picojson::object>);
        return v != nullptr ? &v->get<picojson::object>() : nullptr;
    }

    // Records the keys of the object that none of the calls above asked for.
    void ignoreUnknownKeys() {
        for (const auto& entry : _obj) {
            if (_known.count(entry.first) == 0) {
                ignore(entry.first, "unknown key");
            }
        }
    }

private:
    const picojson::value* find(const char* key, const char* expected, bool (picojson::value::*isType)() const) {
        _known.insert(key);
        auto it = _obj.find(key);
        if (it == _obj.end()) {
            return nullptr;
        }
        if (!(it->second.*isType)()) {
            ignore(key, std::string("expected ") + expected + ", found " + jsonTypeName(it->second));
            return nullptr;
        }
        return &it->second;
    }

    void ignore(const std::string& key, std::string reason) {
        _ignored.push_back({_prefix + key, std::move(reason)});
    }

    const picojson::object& _obj;
    const std::string _prefix;
    std::vector<IgnoredSetting>& _ignored;
    std::set<std::string> _known;
};

// The range in which each number makes the daemon work as meant. A new number key adds a row.
struct NumberRange {
    const char* section;  // "" for a top-level key
    const char* key;
    int32_t min;
    int32_t max;
};

constexpr int32_t ANY = INT32_MAX;
// More rotated files only slow every rotation down (each one is renamed).
constexpr int32_t MAX_LOG_COUNTS = 100;

constexpr NumberRange NUMBER_RANGES[] = {
    {"", "execute_wait_interval", 1, ANY},
    {"hello", "ack_timeout", 0, ANY},
    {"hello", "setting_wait", 0, ANY},
    {"exec_param", "num_concurrent_exec", 1, ANY},
    {"exec_param", "exec_retry_num", 0, ANY},
    {"exec_param", "exec_retry_wait_interval", 0, ANY},
    {"http_conn", "retry_num", 0, ANY},
    {"http_conn", "retry_interval", 0, ANY},
    {"http_conn", "timeout", 0, ANY},
    {"http_conn", "connect_timeout", 0, ANY},
    {"log", "log_max_bytes", 1, ANY},
    {"log", "log_counts", 0, MAX_LOG_COUNTS},
    {"log", "log_level", 0, 6},
};

}  // namespace

SettingData* SettingData::instance = nullptr;

void SettingData::createInstance() { createInstance(DEFAULT_SETTING_FILE); }

void SettingData::createInstance(const std::string& path) {
    if (instance == nullptr) {
        instance = new SettingData(path, true);
    }
}

std::unique_ptr<SettingData> SettingData::readForCheck(const std::string& path) {
    return std::unique_ptr<SettingData>(new SettingData(path, false));
}

SettingData* SettingData::getInstance() { return instance; }

void SettingData::deleteInstance() {
    delete instance;
    instance = nullptr;
}

SettingData::SettingData(const std::string& path, bool runGenerators) : _settingFilePath(path) {
    _fileResult = readSettingFile();
    _groupName = readGroupName();
    // An unusable file leaves the defaults; start-up reports it, once a log exists.
    if (!runGenerators) {
        return;
    }
    _substrateCode = firstLineOf(_cmdSubstrateCode);
    if (_platform.find(command::PLATFORM_TAROLINK) != std::string::npos) {
        _ssid = firstLineOf(_cmdSsidGenerater);
    }
}

SettingData::SettingData(TextOnly, const std::string& json, int& result) : _settingFilePath() {
    _fileResult = readSettingText(json);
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
    std::error_code ec;
    if (std::filesystem::is_directory(_settingFilePath, ec)) {
        // An ifstream opens a directory and then reads nothing, which would pass for bad JSON.
        _fileError = std::strerror(EISDIR);
        return FILE_CANNOT_OPEN;
    }
    errno = 0;
    std::ifstream in(_settingFilePath);
    if (!in) {
        _fileError = errno != 0 ? std::strerror(errno) : "cannot open";
        return FILE_CANNOT_OPEN;
    }
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    return readSettingText(text.str());
}

SettingData::FileResult SettingData::readSettingText(const std::string& json) {
    picojson::value root;
    _fileError = command::parseJson(json, root);
    if (!_fileError.empty()) {
        return FILE_NOT_JSON;
    }
    if (!root.is<picojson::object>()) {
        _fileError = std::string("expected a JSON object, found ") + jsonTypeName(root);
        return FILE_NOT_OBJECT;
    }
    readSection(root.get<picojson::object>());
    checkRanges();
    return FILE_READ;
}

void SettingData::checkRanges() {
    for (const auto& range : NUMBER_RANGES) {
        const int32_t value = getIntValue(range.key);
        if (value >= range.min && value <= range.max) {
            continue;
        }
        const std::string key = range.section[0] == '\0' ? range.key : std::string(range.section) + "." + range.key;
        const std::string allowed = range.max == ANY ? fmt::format("at least {}", range.min)
                                                     : fmt::format("from {} to {}", range.min, range.max);
        _outOfRangeSettings.push_back({key, fmt::format("must be {}, found {}", allowed, value)});
    }
}

void SettingData::readSection(const picojson::object& top) {
    KeyReader r(top, "", _ignoredSettings);
    r.text("cmd_substrate_code", _cmdSubstrateCode);
    r.text("cmd_ssid_generater", _cmdSsidGenerater);
    r.number("execute_wait_interval", _executeWaitInterval);
    // Each section is read as a whole, with its unknown keys named after its known ones.
    auto readIn = [&](const std::string& name, auto readKeys) {
        if (const auto* obj = r.section(name)) {
            KeyReader s(*obj, name + ".", _ignoredSettings);
            readKeys(s);
            s.ignoreUnknownKeys();
        }
    };
    readIn(SEC_MQTT, [this](KeyReader& s) {
        s.text("platform", _platform);
        s.text("file_group", _fileGroup);
    });
    readIn(SEC_HELLO, [this](KeyReader& s) {
        s.number("ack_timeout", _ackTimeout);
        s.text("systemsetting_xml", _systemSettingXml);
        s.number("setting_wait", _settingWait);
        s.text("appver", _appver);
    });
    readIn(SEC_EXEC_PARAM, [this](KeyReader& s) {
        s.number("num_concurrent_exec", _numConcurrentExec);
        s.number("exec_retry_num", _execRetryNum);
        s.number("exec_retry_wait_interval", _execRetryWaitInterval);
        s.boolean("wake_on_message", _wakeOnMessage);
        s.number("max_workers", _maxWorkers, 1, MAX_WORKERS_LIMIT);
        s.number("max_waiting", _maxWaiting, 1, INT32_MAX);
        s.number("max_waiting_bytes", _maxWaitingBytes, 1, INT32_MAX);
        s.number("max_command_bytes", _maxCommandBytes, 1, INT32_MAX);
    });
    readIn(SEC_HTTP_CONN, [this](KeyReader& s) {
        s.number("retry_num", _retryNum);
        s.number("retry_interval", _retryInterval);
        s.number("timeout", _timeout);
        s.number("connect_timeout", _connectTimeout);
    });
    readIn(SEC_LOGGER_HTTP, [this](KeyReader& s) {
        s.text("logger_url", _loggerUrl);
        s.boolean("keep_alive", _keepAlive);
    });
    readIn(SEC_RETURN_PARAM, [this](KeyReader& s) { s.boolean("countup_number", _countupNumber); });
    readIn(SEC_LOG, [this](KeyReader& s) {
        s.text("log_dir", _logDir);
        s.text("log_file", _logFile);
        s.number("log_max_bytes", _logMaxBytes);
        s.number("log_counts", _logCounts);
        s.number("log_level", _logLevel);
    });
    readIn(SEC_DEBUG, [this](KeyReader& s) {
        s.number("output_stdout", _outputStdout);
        s.number("response_with_orgmsg", _responseWithOrgmsg);
    });
    readIn(SEC_CLASSCODE_PARAM, [this](KeyReader& s) {
        s.text("pcs", _pcs);
        s.text("meter", _meter);
        s.text("battery", _battery);
    });
    r.ignoreUnknownKeys();
}

std::string SettingData::readGroupName() const {
    std::ifstream in(_fileGroup);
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
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (const int served : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) {
        sigdelset(&mask, served);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    char shell[] = "sh";
    char option[] = "-c";
    char* argv[] = {shell, option, const_cast<char*>(command), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The shell's wait status, as pclose gives it: -1 when it cannot be had.
    const auto reap = [pid, &status] {
        int waited = 0;
        while (waitpid(pid, &waited, 0) < 0) {
            if (errno != EINTR) {
                status = -1;
                return;
            }
        }
        status = waited;
    };
    FILE* fp = spawned == 0 ? fdopen(fds[0], "r") : nullptr;
    if (fp == nullptr) {
        ::close(fds[0]);
        if (spawned == 0) {
            reap();
        }
        return false;
    }
    // The holder's release closes the stream and records the shell's wait status.
    std::shared_ptr<FILE> stream(fp, [&reap](FILE* f) {
        fclose(f);
        reap();
    });
    char buffer[256];
    while (!feof(stream.get())) {
        if (fgets(buffer, sizeof(buffer), stream.get()) != nullptr) {
            output += buffer;
        } else if (ferror(stream.get())) {
            break;
        }
    }
    stream.reset();
    return true;
}

const std::string& SettingData::getStringValue(std::string_view key) const {
    static const std::string none;
    static const std::map<std::string_view, std::string SettingData::*> keys = {
        {"cmd_substrate_code", &SettingData::_cmdSubstrateCode},
        {"cmd_ssid_generater", &SettingData::_cmdSsidGenerater},
        {"platform", &SettingData::_platform},
        {"file_group", &SettingData::_fileGroup},
        {"systemsetting_xml", &SettingData::_systemSettingXml},
        {"appver", &SettingData::_appver},
        {"logger_url", &SettingData::_loggerUrl},
        {"log_dir", &SettingData::_logDir},
        {"log_file", &SettingData::_logFile},
        {"pcs", &SettingData::_pcs},
        {"meter", &SettingData::_meter},
        {"battery", &SettingData::_battery},
    };
    auto it = keys.find(key);
    return it == keys.end() ? none : this->*(it->second);
}

int32_t SettingData::getIntValue(std::string_view key) const {
    static const std::map<std::string_view, int32_t SettingData::*> keys = {
        {"execute_wait_interval", &SettingData::_executeWaitInterval},
        {"ack_timeout", &SettingData::_ackTimeout},
        {"setting_wait", &SettingData::_settingWait},
        {"num_concurrent_exec", &SettingData::_numConcurrentExec},
        {"exec_retry_num", &SettingData::_execRetryNum},
        {"exec_retry_wait_interval", &SettingData::_execRetryWaitInterval},
        {"retry_num", &SettingData::_retryNum},
        {"retry_interval", &SettingData::_retryInterval},
        {"max_workers", &SettingData::_maxWorkers},
        {"max_waiting", &SettingData::_maxWaiting},
        {"max_waiting_bytes", &SettingData::_maxWaitingBytes},
        {"max_command_bytes", &SettingData::_maxCommandBytes},
        {"timeout", &SettingData::_timeout},
        {"connect_timeout", &SettingData::_connectTimeout},
        {"log_max_bytes", &SettingData::_logMaxBytes},
        {"log_counts", &SettingData::_logCounts},
        {"log_level", &SettingData::_logLevel},
        {"output_stdout", &SettingData::_outputStdout},
        {"response_with_orgmsg", &SettingData::_responseWithOrgmsg},
    };
    auto it = keys.find(key);
    return it == keys.end() ? INT32_MIN : this->*(it->second);
}

bool SettingData::getBoolValue(std::string_view key) const {
    if (key == "countup_number") {
        return _countupNumber;
    }
    if (key == "wake_on_message") {
        return _wakeOnMessage;
    }
    return key == "keep_alive" ? _keepAlive : false;
}

const std::string& SettingData::getPlatform() const { return _platform; }
const std::string& SettingData::getGroupName() const { return _groupName; }
const std::string& SettingData::getSubstrateCode() const { return _substrateCode; }
const std::string& SettingData::getSsid() const { return _ssid; }
int32_t SettingData::getLogLevel() const { return _logLevel; }
std::string SettingData::getLogFilePath() const { return _logDir + "/" + _logFile; }

void SettingData::setChannelTcpList(const ChannelTcpList& table) {
    std::lock_guard<std::mutex> lock(_channelMutex);
    _channelTcpList = table;
}

bool SettingData::isTcpChannel(const std::string& channel) const {
    std::lock_guard<std::mutex> lock(_channelMutex);
    auto it = _channelTcpList.find(channel);
    return it != _channelTcpList.end() && it->second;
}

}  // namespace orvvpp::data
