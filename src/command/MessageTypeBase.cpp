// Common part of all command objects: fields of the command element, time stamps, shell commands.
#include "command/MessageTypeBase.h"

#include <ctime>
#include <iterator>
#include <utility>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "proc/LogLocation.h"
#include "command/JsonNumber.h"
#include "command/MessageConstants.h"
#include "command/MessageFormat.h"

namespace orvvpp::command {

namespace {

timeval systemTime() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return now;
}

// Copies the string member `key` of `json` into `target`; other types leave it alone.
void readString(const picojson::object& json, const std::string& key, std::string& target) {
    const auto it = json.find(key);
    if (it != json.end() && it->second.is<std::string>()) {
        target = it->second.get<std::string>();
    }
}

}  // namespace

MessageTypeBase::MessageTypeBase(picojson::object json, const std::string& name, const std::string& traceId)
    : _json(std::move(json)), _traceId(traceId), _setting(data::SettingData::getInstance()), _logger(spdlog::get("dez")),
      _timeSource(systemTime) {
    _logger->debug("[{}:{}]  in MessageTypeBase", DEZ_LOC);
    setCommandName(name);
    readCommonFields();
}

MessageTypeBase::MessageTypeBase(picojson::object json, const std::string& name)
    : MessageTypeBase(std::move(json), name, std::string()) {}

MessageTypeBase::~MessageTypeBase() = default;

void MessageTypeBase::readCommonFields() {
    readString(_json, KEY_LOGGERID, _loggerId);
    readString(_json, KEY_PLANTID, _plantId);
    readString(_json, KEY_TYPE, _type);
    readString(_json, KEY_COMMANDTYPE, _commandType);
    const auto number = _json.find(KEY_NUMBER);
    if (number != _json.end() && number->second.is<double>()) {
        _number = saturatingJsonToUint64(number->second.get<double>());
    }
}

int32_t MessageTypeBase::execCommand() {
    _logger->debug("[{}:{}]  in execCommand", DEZ_LOC);
    return 0;
}

std::string MessageTypeBase::getOutputData() {
    _logger->debug("[{}:{}]  in getOutputData", DEZ_LOC);
    const std::string ts = getTimestamp();
    _logger->info("[{}:{}]  in reWriteTimestamp : gmt time -> {}", DEZ_LOC, ts);
    picojson::object result;
    result[KEY_TIMESTAMP] = picojson::value(ts);
    return toJsonText(picojson::value(std::move(result)));
}

void MessageTypeBase::setCommandName(const std::string& name) { _name = name; }

const std::string& MessageTypeBase::getCommandName() const { return _name; }

bool MessageTypeBase::hasExecution() const { return _hasExecution; }

bool MessageTypeBase::hasOutput() const { return _hasOutput; }

const std::string& MessageTypeBase::getTraceId() const { return _traceId; }

void MessageTypeBase::setTimeSource(TimeSource source) { _timeSource = std::move(source); }

timeval MessageTypeBase::currentTime() const { return _timeSource(); }

std::string MessageTypeBase::getTimestamp() const { return getTimestamp(currentTime()); }

std::string MessageTypeBase::getTimestamp(const timeval& now) {
    // gmtime_r: several workers build time stamps at once.
    std::tm utc{};
    if (gmtime_r(&now.tv_sec, &utc) == nullptr) {
        return std::string();
    }
    // "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ"; fmt cannot truncate however large the year.
    // Compiled and written into a buffer on the stack: every reply takes one or two stamps.
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), FMT_COMPILE("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z"),
                   static_cast<long long>(utc.tm_year) + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                   utc.tm_sec, static_cast<long>(now.tv_usec));
    return fmt::to_string(text);
}

bool MessageTypeBase::_execCmd(const char* command, std::string& output, int& status) {
    return data::SettingData::ExecCmd(command, output, status);
}

}  // namespace orvvpp::command
