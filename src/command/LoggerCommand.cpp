// The common frame of the logger commands: request, exchange, status test and reply message.
#include "command/LoggerCommand.h"
#include "wire/HexDigit.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <limits>
#include <memory>
#include <utility>

#include "wire/LogLocation.h"
#include "wire/MessageConstants.h"
#include "wire/MessageFormat.h"
#include "stats/StatsCounters.h"

namespace orvvpp::command {

namespace {

using Outcome = stats::StatsCounters::LoggerOutcome;

using wire::hexDigit;

}  // namespace

LoggerCommand::LoggerCommand(picojson::object json, const std::string& name, const std::string& traceId)
    : MessageTypeBase(std::move(json), name, traceId) {}

// Builds the request once only to see whether it can be written: the empty text means it can;
// otherwise the result is the name of the field that was refused.
std::string LoggerCommand::unpostableField() const {
    try {
        buildRequest(getRequestId(_loggerId));
    } catch (const cnvt::UnwritableText& refused) {
        return refused.field();
    }
    return std::string();
}

// Reads hex digits from the start up to the first other character, capping at INT32_MAX: "1A"
// gives 26, "1Az" gives 26, "" gives 0, and "FFFFFFFFFF" gives 2147483647.
int32_t LoggerCommand::leadingHexValue(const std::string& text) {
    constexpr int64_t limit = std::numeric_limits<int32_t>::max();
    int64_t value = 0;
    for (char c : text) {
        const int digit = hexDigit(c);
        if (digit < 0) {
            break;
        }
        // The value never exceeds the limit, so value * 16 + 15 stays well inside int64_t.
        value = std::min(limit, value * 16 + digit);
    }
    return static_cast<int32_t>(value);
}

void LoggerCommand::readCommand(const std::string& className,
                                const std::function<void(const picojson::object&)>& readElement) {
    const auto command = _json.find(wire::KEY_COMMAND);
    // An absent or null command member is no error: nothing is read and no warning is logged.
    if (command == _json.end() || command->second.is<picojson::null>()) {
        return;
    }
    bool wellFormed = command->second.is<picojson::array>();
    if (wellFormed) {
        // Elements are read in order; the first one that is not an object stops the loop, and the
        // elements before it have already been read.
        for (const picojson::value& element : command->second.get<picojson::array>()) {
            if (!element.is<picojson::object>()) {
                wellFormed = false;
                break;
            }
            readElement(element.get<picojson::object>());
        }
    }
    // A command member that is neither null nor an array also ends here.
    if (!wellFormed) {
        std::cerr << "JSON ERROR" << std::endl;
        _logger->warn(DEZ_AT("  Error : {} : JSON analize error"), className);
    }
}

void LoggerCommand::readString(const picojson::object& element, const std::string& key, std::string& target) {
    const auto it = element.find(key);
    // A value of another JSON type leaves target unchanged, as a missing key does.
    if (it != element.end() && it->second.is<std::string>()) {
        target = it->second.get<std::string>();
    }
}

std::string LoggerCommand::deviceRequest(const std::string& requestId, std::initializer_list<NamedValue> values) const {
    DataMap data;
    FieldNames names;
    for (const NamedValue& named : values) {
        // Keys run "1", "2" and so on in the order given, and each key joins a value with its
        // field name.
        const std::string key = std::to_string(data.size() + 1);
        data[key] = named.value;
        names[key] = named.field;
    }
    return createRequestXml(_loggerId, _plantId, requestId, _commandType, data, names);
}

int32_t LoggerCommand::exchangeRequest(RequestLog when) {
    // A new request id for every exchange; it is passed to readReply's parser along with the
    // reply.
    _requestId = getRequestId(_loggerId);
    std::string request;
    try {
        request = buildRequest(_requestId);
    } catch (const cnvt::UnwritableText& refused) {
        // The factory refuses such a command before it runs; this keeps the logger safe anyway.
        _logger->error(DEZ_AT("  in execCommand : {} : command -> {}"), refused.what(), getCommandName());
    }
    // After a refused text the request is still empty here, and it is handed to exchange as such.
    return exchange(request, when);
}

int32_t LoggerCommand::exchange(const std::string& request, RequestLog when) {
    if (when == RequestLog::BeforeSending) {
        _logger->debug(DEZ_AT("  XML request send to logger -> {}"), request);
    }
    // The reply text, status and data are reset before sending, so a failed exchange leaves none
    // of the previous one behind.
    _response = std::make_unique<ResponseData>();
    _responseStatus.clear();
    _responseData.clear();
    // Only the send itself is timed for the statistics.
    const auto sent = std::chrono::steady_clock::now();
    const int32_t code = _lowerConnecter.sendToLogger(request, _response->_responseText);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent);
    if (when == RequestLog::AfterSending) {
        _logger->debug(DEZ_AT("  XML request send to logger -> {}"), request);
    }
    // The send time is recorded whatever the result, and is later reported as stime.
    _sendTime = getTimestamp();
    if (code != 0) {
        // Bytes of a broken transfer are no reply: the output must not report them.
        _response->_responseText.clear();
        _logger->warn(DEZ_AT("  Result of sending XML from logger -> {}"), code);
        // An empty-request code is returned without being counted; other codes count as a timeout
        // or an error.
        if (code != conn::LowerConnecter::RESULT_EMPTY_REQUEST) {
            stats::StatsCounters::instance().loggerRequest(
                conn::LowerConnecter::isTimeout(code) ? Outcome::Timeout : Outcome::Error, took);
        }
        return code;
    }
    _logger->debug(DEZ_AT("  XML response receive from logger -> {}"), _response->_responseText);
    readReply(_response->_responseText, _responseStatus);
    // Only a FAILURE status counts as a failed reply; any other status, including none, returns 0.
    const bool failed = _responseStatus == wire::STATUS_FAILURE;
    stats::StatsCounters::instance().loggerRequest(failed ? Outcome::Error : Outcome::Answered, took);
    return failed ? 1 : 0;
}

// The default parse fills _responseData; subclasses such as the measurement command keep their own
// records instead.
void LoggerCommand::readReply(const std::string& reply, std::string& status) {
    CodeList codes;
    analyzeResponseXml(reply, status, _requestId, _responseData, codes);
}

bool LoggerCommand::hasCommandJson() const {
    if (_json.empty()) {
        _logger->error(DEZ_AT("  in getOutputData : receive json is empty!"));
        return false;
    }
    return true;
}

picojson::object LoggerCommand::exchangeMembers(double number) const {
    picojson::object members;
    members[wire::KEY_STIME] = picojson::value(_sendTime);
    members[wire::KEY_NUMBER] = picojson::value(number);
    members[wire::KEY_TYPE] = picojson::value(_type);
    return members;
}

picojson::object LoggerCommand::commonValues(const std::string& status, NumberLog log) const {
    picojson::object values = exchangeMembers(replyNumber(log));
    values[wire::KEY_STATUS] = picojson::value(status);
    return values;
}

double LoggerCommand::replyNumber(NumberLog log) const {
    const bool countup = _setting != nullptr && _setting->flag(data::keys::countup_number);
    // Written logs which number was chosen; any other NumberLog chooses silently.
    if (log == NumberLog::Written && countup) {
        _logger->debug(DEZ_AT("  in getOutputData true"));
    } else if (log == NumberLog::Written) {
        _logger->debug(DEZ_AT("  in getOutputData false"));
    }
    // For example, with countup_number on, the reply number is the current time in seconds, not
    // _number.
    return countup ? static_cast<double>(currentTime().tv_sec) : static_cast<double>(_number);
}

std::string LoggerCommand::buildMessage(picojson::array values, picojson::object top) const {
    std::string ts = getTimestamp();
    _logger->debug(DEZ_AT("  in getOutputData : gmt time -> {}"), ts);
    // These three members replace any same-named ones the caller put in top.
    top[wire::KEY_TIMESTAMP] = picojson::value(std::move(ts));
    top[wire::KEY_VALUES] = picojson::value(std::move(values));
    top[wire::KEY_TRACE_ID] = picojson::value(_traceId);
    return wire::toJsonText(picojson::value(std::move(top)));
}

}  // namespace orvvpp::command
