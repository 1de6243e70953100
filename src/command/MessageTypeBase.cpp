// Common part of all command objects: fields of the command element, time stamps, shell commands.
#include "command/MessageTypeBase.h"

#include "wire/Timestamp.h"

#include <ctime>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "wire/LogLocation.h"
#include "wire/JsonNumber.h"
#include "wire/MessageConstants.h"
#include "wire/MessageFormat.h"

namespace orvvpp::command {

namespace {

// The default time source: the wall-clock time from gettimeofday, in seconds and microseconds.
// setTimeSource can replace it with a fixed clock.
timeval systemTime() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return now;
}

// Copies the string member `key` of `json` into `target`; other types leave it alone.
void readString(const picojson::object& json, const std::string& key, std::string& target) {
    const auto it = json.find(key);
    // A key that is missing or holds a number, bool or null leaves `target` as it was, so the
    // field keeps its empty default.
    if (it != json.end() && it->second.is<std::string>()) {
        target = it->second.get<std::string>();
    }
}

}  // namespace

// readCommonFields runs in the body, after `_json` has been moved into the member, so it reads the
// member and not the moved-from parameter.
MessageTypeBase::MessageTypeBase(picojson::object json, const std::string& name, const std::string& traceId)
    : _json(std::move(json)), _traceId(traceId), _setting(data::SettingData::getInstance()), _logger(spdlog::get("dez")),
      _timeSource(systemTime) {
    _logger->debug(DEZ_AT("  in MessageTypeBase"));
    // A virtual call made from a constructor reaches this class's setCommandName, not a derived
    // override. SendDeviceMessage therefore sets its name again in its own constructor.
    setCommandName(name);
    readCommonFields();
}

// The same as the three-argument form, with an empty trace id.
MessageTypeBase::MessageTypeBase(picojson::object json, const std::string& name)
    : MessageTypeBase(std::move(json), name, std::string()) {}

MessageTypeBase::~MessageTypeBase() = default;

void MessageTypeBase::readCommonFields() {
    readString(_json, wire::KEY_LOGGERID, _loggerId);
    readString(_json, wire::KEY_PLANTID, _plantId);
    readString(_json, wire::KEY_TYPE, _type);
    readString(_json, wire::KEY_COMMANDTYPE, _commandType);
    // Only a JSON number sets `_number`; otherwise it stays 0. Casting a negative or too-large
    // double straight to uint64_t would be undefined, so the conversion goes through
    // wire::saturatingJsonToUint64.
    const auto number = _json.find(wire::KEY_NUMBER);
    if (number != _json.end() && number->second.is<double>()) {
        _number = wire::saturatingJsonToUint64(number->second.get<double>());
    }
}

// Done at once: 0 means the worker does not try again.
int32_t MessageTypeBase::execCommand() {
    _logger->debug(DEZ_AT("  in execCommand"));
    return 0;
}

// The base output is only the time stamp, serialised as the object {"timestamp": ts}.
std::string MessageTypeBase::getOutputData() {
    _logger->debug(DEZ_AT("  in getOutputData"));
    const std::string ts = getTimestamp();
    _logger->info(DEZ_AT("  in reWriteTimestamp : gmt time -> {}"), ts);
    picojson::object result;
    result[wire::KEY_TIMESTAMP] = picojson::value(ts);
    return wire::toJsonText(picojson::value(std::move(result)));
}

void MessageTypeBase::setCommandName(const std::string& name) { _name = name; }

const std::string& MessageTypeBase::getCommandName() const { return _name; }

bool MessageTypeBase::hasExecution() const { return _hasExecution; }

bool MessageTypeBase::hasOutput() const { return _hasOutput; }

const std::string& MessageTypeBase::getTraceId() const { return _traceId; }

void MessageTypeBase::setTimeSource(TimeSource source) { _timeSource = std::move(source); }

// An empty TimeSource passed to setTimeSource makes this call throw std::bad_function_call.
timeval MessageTypeBase::currentTime() const { return _timeSource(); }

std::string MessageTypeBase::getTimestamp() const { return wire::getTimestamp(currentTime()); }

bool MessageTypeBase::_execCmd(const char* command, std::string& output, int& status) {
    return data::SettingData::ExecCmd(command, output, status);
}

}  // namespace orvvpp::command
