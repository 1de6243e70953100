// Analysis of one server message into its period, command kind, target and number.
#include "data/PeriodicData.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "wire/CommandElement.h"
#include "wire/LogLocation.h"
#include "wire/JsonNumber.h"
#include "wire/JsonParse.h"
#include "wire/MessageConstants.h"
#include "wire/MessageFormat.h"

namespace orvvpp::data {

namespace {

// Periods that mark a message which is not to be scheduled.
constexpr int32_t PERIOD_NOT_JSON = -1;
constexpr int32_t PERIOD_UNANALYSABLE = -2;
constexpr int32_t PERIOD_NOT_NUMERIC = -3;
constexpr int32_t PERIOD_ON_WRITE = -4;

std::time_t systemTime() { return std::time(nullptr); }

// The decimal integer at the start of `text` (leading blanks, optional sign, digits;
// the rest ignored); empty when there is no digit or the value does not fit.
std::optional<int32_t> leadingInt32(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

bool isWriteEntry(const picojson::object& entry) {
    const auto it = entry.find(wire::KEY_COMMANDTYPE);
    return it != entry.end() && it->second.is<std::string>() &&
           wire::commandKindOf(it->second.get<std::string>()) == wire::CMD_WRITE_ECHONET;
}

}  // namespace

std::atomic<PeriodicData::TimeSource> PeriodicData::_timeSource{&systemTime};

void PeriodicData::setTimeSource(TimeSource source) { _timeSource.store(source != nullptr ? source : &systemTime); }

std::time_t PeriodicData::now() { return _timeSource.load()(); }

PeriodicData::PeriodicData(std::string message)
    : _message(std::move(message)), _messageBytes(_message.size()), _logger(spdlog::get("dez")), _running(std::make_shared<std::atomic<bool>>(false)) {
    analizeMessage();
}

PeriodicData::~PeriodicData() { _answer.settle(_message, _command, _record); }

void PeriodicData::analizeMessage() {
    auto parsed = std::make_shared<picojson::value>();
    picojson::value& root = *parsed;
    const std::string error = wire::parseJson(_message, root);
    if (!error.empty()) {
        _periodText.clear();
        _period = PERIOD_NOT_JSON;
        _logger->warn(DEZ_AT("  in analizeMessage : JSON parse error : {}"), error);
        return;
    }
    try {
        if (!analizeOrder(root)) {
            rejectUnanalysable();
        }
    } catch (const std::exception&) {
        // picojson's typed access throws on a type mismatch that slipped past the checks.
        rejectUnanalysable();
    }
    if (isOneShot() && !_stop) {
        _parsed = std::move(parsed);
    }
}

std::shared_ptr<picojson::value> PeriodicData::takeParsed() { return std::move(_parsed); }

// False when the message's structure cannot be analysed. Only the command element is read:
// an entry after it cannot make a write periodic or stop what it starts. A message without one
// is read by its first entry, as a message of one entry always was.
bool PeriodicData::analizeOrder(const picojson::value& root) {
    if (!root.is<picojson::object>()) {
        return false;
    }
    const picojson::object& top = root.get<picojson::object>();
    const auto order = top.find(wire::KEY_ORDER);
    if (order == top.end() || order->second.is<picojson::null>()) {
        return true;
    }
    if (!order->second.is<picojson::array>()) {
        return false;
    }
    const picojson::array& entries = order->second.get<picojson::array>();
    if (entries.empty()) {
        return true;
    }
    _command = wire::CommandElement::find(root);
    const picojson::value& element = _command.found() ? entries[_command.index()] : entries.front();
    if (!element.is<picojson::object>()) {
        return false;
    }
    return analizeEntry(element.get<picojson::object>()) != EntryStep::Fail;
}

PeriodicData::EntryStep PeriodicData::analizeEntry(const picojson::object& entry) {
    if (!readPeriod(entry)) {
        return EntryStep::Stop;
    }
    readTarget(entry);
    readNumber(entry);
    return readCommandType(entry) ? EntryStep::Next : EntryStep::Fail;
}

// The read* steps return false when they rejected the message and the analysis ends.
bool PeriodicData::readPeriod(const picojson::object& entry) {
    const auto it = entry.find(wire::KEY_PERIOD);
    if (it == entry.end()) {
        return true;
    }
    if (it->second.is<std::string>()) {
        return readPeriodText(it->second.get<std::string>(), entry);
    }
    if (it->second.is<double>()) {
        return readPeriodNumber(it->second.get<double>(), entry);
    }
    return true;
}

bool PeriodicData::readPeriodText(const std::string& text, const picojson::object& entry) {
    _periodText = text;
    if (text == wire::PERIOD_ONESHOT) {
        _period = 0;
        return true;
    }
    const std::optional<int32_t> period = leadingInt32(text);
    if (!period) {
        return rejectNotNumeric();
    }
    _period = *period;
    if (isWriteEntry(entry)) {
        return rejectWritePeriod();
    }
    registerPeriod();
    return true;
}

bool PeriodicData::readPeriodNumber(double value, const picojson::object& entry) {
    if (isWriteEntry(entry)) {
        return rejectWritePeriod();
    }
    const std::optional<int32_t> period = wire::truncatedJsonToInt32(value);
    if (!period) {
        return rejectNotNumeric();
    }
    registerPeriod();
    _period = *period;
    _periodText = std::to_string(*period);
    return true;
}

void PeriodicData::readTarget(const picojson::object& entry) {
    const auto it = entry.find(wire::KEY_TARGET);
    if (it == entry.end()) {
        return;
    }
    if (it->second.is<std::string>()) {
        _targetText = it->second.get<std::string>();
        _targetNumber = -1;
    } else if (it->second.is<double>()) {
        // Saturated, not rejected: a stop that carries a large request number as its
        // target must still act by its "number".
        _targetNumber = wire::saturatingJsonToInt32(it->second.get<double>());
        _targetText.clear();
    }
}

void PeriodicData::readNumber(const picojson::object& entry) {
    const auto it = entry.find(wire::KEY_NUMBER);
    if (it != entry.end() && it->second.is<double>()) {
        _number = wire::saturatingJsonToUint64(it->second.get<double>());
    }
}

// False for a "commandtype" that is not a text: its kind cannot be known.
bool PeriodicData::readCommandType(const picojson::object& entry) {
    const auto it = entry.find(wire::KEY_COMMANDTYPE);
    if (it == entry.end()) {
        return true;
    }
    if (!it->second.is<std::string>()) {
        return false;
    }
    _commandKind = wire::commandKindOf(it->second.get<std::string>());
    if (_commandKind == wire::CMD_STOP) {
        _stop = true;
    }
    return true;
}

void PeriodicData::registerPeriod() {
    _registeredAt = now();
    _nextDue = _registeredAt;
}

bool PeriodicData::rejectNotNumeric() {
    _period = PERIOD_NOT_NUMERIC;
    _logger->warn(DEZ_AT("  in analizeMessage :Cannot convert to numerical value."));
    return false;
}

bool PeriodicData::rejectWritePeriod() {
    _period = PERIOD_ON_WRITE;
    _logger->warn(DEZ_AT("  in analizeMessage : It cannot be executed periodically by writing."));
    return false;
}

void PeriodicData::rejectUnanalysable() {
    _commandKind = wire::CMD_UNKNOWN;
    _period = PERIOD_UNANALYSABLE;
    _logger->warn(DEZ_AT("  in analizeMessage : JSON analize error"));
}

std::string PeriodicData::getMessage() const { return _message; }

std::string PeriodicData::takeMessage() { return std::move(_message); }

int32_t PeriodicData::getPeriod() const { return _period; }

int32_t PeriodicData::getCommandKind() const { return _commandKind; }

bool PeriodicData::isStop() const { return _stop; }

int32_t PeriodicData::getNumber() const { return static_cast<int32_t>(static_cast<uint32_t>(_number)); }

bool PeriodicData::isOneShot() const { return _period == 0; }

bool PeriodicData::isTargetAll() const { return !_targetText.empty() && _targetText == wire::TARGET_ALL; }

bool PeriodicData::isDue() const { return _period > 0 ? _nextDue <= now() : _period == 0; }

void PeriodicData::scheduleNext() { _nextDue = now() + _period; }

bool PeriodicData::isRunning() const { return _running->load(); }

RunMark PeriodicData::startRun() { return RunMark(_running); }

}  // namespace orvvpp::data
