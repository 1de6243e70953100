// The daemon's configuration: a process-wide singleton filled once at start.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <picojson.h>

namespace orvvpp::data {

// Channel number text -> true for a TCP channel (frames without CRC).
using ChannelTcpList = std::map<std::string, bool>;

// A key of the settings file that kept its value, and why.
struct IgnoredSetting {
    std::string key;     // "hello.setting_wait"; a top-level key has no section prefix
    std::string reason;  // "expected a number, found a string"
};

// Owned by its own static createInstance/deleteInstance. Every setting is immutable
// after construction; only the channel table changes later and is guarded by
// _channelMutex.
class SettingData {
public:
    static constexpr const char* DEFAULT_SETTING_FILE = "/usr/local/etc/orvvpp/dez.conf";
    // Beyond this many threads a process runs into its limits before it gains anything.
    static constexpr int32_t MAX_WORKERS_LIMIT = 1024;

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
    // Keys of the file that were not taken: wrong JSON type, number out of range, unknown.
    const std::vector<IgnoredSetting>& getIgnoredSettings() const { return _ignoredSettings; }
    // Numbers that were taken as written but lie outside what makes the daemon work as meant
    // (a zero pass interval spins a core); --check-config calls them errors.
    const std::vector<IgnoredSetting>& getOutOfRangeSettings() const { return _outOfRangeSettings; }
    const std::string& getSettingFilePath() const { return _settingFilePath; }

    virtual ~SettingData();

    // By key name; the empty text, INT32_MIN or false for a name that is not a key. The
    // texts live as long as the settings: workers read them on every command, uncopied.
    const std::string& getStringValue(std::string_view key) const;
    int32_t getIntValue(std::string_view key) const;
    bool getBoolValue(std::string_view key) const;

    const std::string& getPlatform() const;
    const std::string& getGroupName() const;
    const std::string& getSubstrateCode() const;
    const std::string& getSsid() const;
    int32_t getLogLevel() const;
    std::string getLogFilePath() const;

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

    void readSection(const picojson::object& top);
    void checkRanges();
    std::string readGroupName() const;
    static std::string firstLineOf(const std::string& command);

    static SettingData* instance;

    const std::string _settingFilePath;
    FileResult _fileResult = FILE_READ;
    std::string _fileError;
    std::vector<IgnoredSetting> _ignoredSettings;
    std::vector<IgnoredSetting> _outOfRangeSettings;

    // Section and key names.
    const std::string SEC_MQTT = "mqtt";
    const std::string SEC_HELLO = "hello";
    const std::string SEC_EXEC_PARAM = "exec_param";
    const std::string SEC_HTTP_CONN = "http_conn";
    const std::string SEC_LOGGER_HTTP = "logger_http";
    const std::string SEC_RETURN_PARAM = "return_param";
    const std::string SEC_LOG = "log";
    const std::string SEC_DEBUG = "debug";
    const std::string SEC_CLASSCODE_PARAM = "classcode_param";
    const std::string KEY_GROUP = "dez_group";

    std::string _cmdSubstrateCode = "/usr/local/bin/substratecode-generator";
    std::string _cmdSsidGenerater = "/usr/local/orvscripts/generate_hostap_ssid.sh";
    int32_t _executeWaitInterval = 1000;
    // mqtt
    std::string _platform = "tarolink";
    std::string _fileGroup = "/usr/local/etc/zezoro/group";
    // hello
    int32_t _ackTimeout = 60000;
    std::string _systemSettingXml = "/usr/local/etc/velkahome/SettingsXML/SystemSetting.xml";
    int32_t _settingWait = 60000;
    std::string _appver = "-rider";
    // exec_param
    int32_t _numConcurrentExec = 3;
    int32_t _execRetryNum = 1;
    int32_t _execRetryWaitInterval = 3000;
    bool _wakeOnMessage = false;  // a server message also ends the main loop's pass sleep
    int32_t _maxWorkers = 32;     // threads that run commands at most
    int32_t _maxWaiting = 10000;  // commands received and not started at most
    int32_t _maxWaitingBytes = 16777216;  // their payload bytes at most
    int32_t _maxCommandBytes = 262144;    // bytes of one command at most
    // http_conn
    int32_t _retryNum = 3;
    int32_t _retryInterval = 3000;
    int32_t _timeout = 60000;         // ms for a whole transfer; 0 = none
    int32_t _connectTimeout = 10000;  // ms; 0 = libcurl's own default
    // logger_http
    std::string _loggerUrl = "http://127.0.0.1:8082/";
    bool _keepAlive = false;
    // return_param
    bool _countupNumber = false;
    // log
    std::string _logDir = "/var/local/orvlog";
    std::string _logFile = "dez.log";
    int32_t _logMaxBytes = 100000;
    int32_t _logCounts = 5;
    int32_t _logLevel = 2;
    // debug
    int32_t _outputStdout = 0;
    int32_t _responseWithOrgmsg = 0;
    // classcode_param
    std::string _pcs = "0x79";
    std::string _meter = "0x80";
    std::string _battery = "0x7d";

    // Derived values.
    std::string _groupName = "all";
    std::string _substrateCode;
    std::string _ssid;

    // Replaced by the hello command while device commands look channels up.
    mutable std::mutex _channelMutex;  // guards _channelTcpList
    ChannelTcpList _channelTcpList;
};

}  // namespace orvvpp::data
