// Settings: built-in defaults, the JSON settings file, the group file and the generators.
#include "data/SettingData.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "command/JsonNumber.h"
#include "command/JsonParse.h"
#include "command/MessageConstants.h"

namespace orvvpp::data {

namespace {

void readString(const picojson::object& obj, const std::string& key, std::string& out) {
    auto it = obj.find(key);
    if (it != obj.end() && it->second.is<std::string>()) {
        out = it->second.get<std::string>();
    }
}

// A number whose truncation does not fit (1e300) is ignored like a value of the wrong type.
void readInt(const picojson::object& obj, const std::string& key, int32_t& out) {
    auto it = obj.find(key);
    if (it != obj.end() && it->second.is<double>()) {
        if (auto value = command::truncatedJsonToInt32(it->second.get<double>())) {
            out = *value;
        }
    }
}

void readBool(const picojson::object& obj, const std::string& key, bool& out) {
    auto it = obj.find(key);
    if (it != obj.end() && it->second.is<bool>()) {
        out = it->second.get<bool>();
    }
}

// A section that is missing or not an object leaves its keys at their values.
const picojson::object* section(const picojson::object& top, const std::string& name) {
    auto it = top.find(name);
    if (it == top.end() || !it->second.is<picojson::object>()) {
        return nullptr;
    }
    return &it->second.get<picojson::object>();
}

}  // namespace

SettingData* SettingData::instance = nullptr;

void SettingData::createInstance() { createInstance(DEFAULT_SETTING_FILE); }

void SettingData::createInstance(const std::string& path) {
    if (instance == nullptr) {
        instance = new SettingData(path);
    }
}

SettingData* SettingData::getInstance() { return instance; }

void SettingData::deleteInstance() {
    delete instance;
    instance = nullptr;
}

SettingData::SettingData(const std::string& path) : _settingFilePath(path) {
    readSettingFile();
    _groupName = readGroupName();
    _substrateCode = firstLineOf(_cmdSubstrateCode);
    if (_platform.find(command::PLATFORM_TAROLINK) != std::string::npos) {
        _ssid = firstLineOf(_cmdSsidGenerater);
    }
}

SettingData::SettingData(TextOnly, const std::string& json, int& result) : _settingFilePath() {
    result = readSettingText(json);
}

std::unique_ptr<SettingData> SettingData::fromSettingText(const std::string& json, int& result) {
    return std::unique_ptr<SettingData>(new SettingData(TextOnly{}, json, result));
}

SettingData::~SettingData() = default;

int SettingData::readSettingFile() {
    std::ifstream in(_settingFilePath);
    if (!in) {
        std::cerr << "failed to read setting file : " << _settingFilePath << std::endl;
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    return readSettingText(text.str());
}

int SettingData::readSettingText(const std::string& json) {
    picojson::value root;
    const std::string err = command::parseJson(json, root);
    if (!err.empty()) {
        std::cerr << err << std::endl;
        return 2;
    }
    if (root.is<picojson::object>()) {
        readSection(root.get<picojson::object>());
    }
    return 0;
}

void SettingData::readSection(const picojson::object& top) {
    readString(top, "cmd_substrate_code", _cmdSubstrateCode);
    readString(top, "cmd_ssid_generater", _cmdSsidGenerater);
    readInt(top, "execute_wait_interval", _executeWaitInterval);
    if (const auto* s = section(top, SEC_MQTT)) {
        readString(*s, "platform", _platform);
        readString(*s, "file_group", _fileGroup);
    }
    if (const auto* s = section(top, SEC_HELLO)) {
        readInt(*s, "ack_timeout", _ackTimeout);
        readString(*s, "systemsetting_xml", _systemSettingXml);
        readInt(*s, "setting_wait", _settingWait);
        readString(*s, "appver", _appver);
    }
    if (const auto* s = section(top, SEC_EXEC_PARAM)) {
        readInt(*s, "num_concurrent_exec", _numConcurrentExec);
        readInt(*s, "exec_retry_num", _execRetryNum);
        readInt(*s, "exec_retry_wait_interval", _execRetryWaitInterval);
    }
    if (const auto* s = section(top, SEC_HTTP_CONN)) {
        readInt(*s, "retry_num", _retryNum);
        readInt(*s, "retry_interval", _retryInterval);
        readInt(*s, "timeout", _timeout);
        readInt(*s, "connect_timeout", _connectTimeout);
    }
    if (const auto* s = section(top, SEC_LOGGER_HTTP)) {
        readString(*s, "logger_url", _loggerUrl);
        readBool(*s, "keep_alive", _keepAlive);
    }
    if (const auto* s = section(top, SEC_RETURN_PARAM)) {
        readBool(*s, "countup_number", _countupNumber);
    }
    if (const auto* s = section(top, SEC_LOG)) {
        readString(*s, "log_dir", _logDir);
        readString(*s, "log_file", _logFile);
        readInt(*s, "log_max_bytes", _logMaxBytes);
        readInt(*s, "log_counts", _logCounts);
        readInt(*s, "log_level", _logLevel);
    }
    if (const auto* s = section(top, SEC_DEBUG)) {
        readInt(*s, "output_stdout", _outputStdout);
        readInt(*s, "response_with_orgmsg", _responseWithOrgmsg);
    }
    if (const auto* s = section(top, SEC_CLASSCODE_PARAM)) {
        readString(*s, "pcs", _pcs);
        readString(*s, "meter", _meter);
        readString(*s, "battery", _battery);
    }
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

bool SettingData::ExecCmd(const char* command, std::string& output, int& status) {
    FILE* fp = popen(command, "r");
    if (fp == nullptr) {
        return false;
    }
    // The holder's release closes the stream and records the shell's wait status.
    std::shared_ptr<FILE> stream(fp, [&status](FILE* f) { status = pclose(f); });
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

std::string SettingData::getStringValue(const std::string& key) const {
    static const std::map<std::string, std::string SettingData::*> keys = {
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
    return it == keys.end() ? std::string() : this->*(it->second);
}

int32_t SettingData::getIntValue(const std::string& key) const {
    static const std::map<std::string, int32_t SettingData::*> keys = {
        {"execute_wait_interval", &SettingData::_executeWaitInterval},
        {"ack_timeout", &SettingData::_ackTimeout},
        {"setting_wait", &SettingData::_settingWait},
        {"num_concurrent_exec", &SettingData::_numConcurrentExec},
        {"exec_retry_num", &SettingData::_execRetryNum},
        {"exec_retry_wait_interval", &SettingData::_execRetryWaitInterval},
        {"retry_num", &SettingData::_retryNum},
        {"retry_interval", &SettingData::_retryInterval},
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

bool SettingData::getBoolValue(const std::string& key) const {
    if (key == "countup_number") {
        return _countupNumber;
    }
    return key == "keep_alive" ? _keepAlive : false;
}

std::string SettingData::getPlatform() const { return _platform; }
std::string SettingData::getGroupName() const { return _groupName; }
std::string SettingData::getSubstrateCode() const { return _substrateCode; }
std::string SettingData::getSsid() const { return _ssid; }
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
