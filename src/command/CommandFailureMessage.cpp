// The failure reply: status "FAILURE" for the request's number and type.
#include "command/CommandFailureMessage.h"

#include <utility>

#include "wire/LogLocation.h"
#include "wire/MessageConstants.h"
#include "wire/MessageFormat.h"

namespace orvvpp::command {

namespace {

// Handed to MessageTypeBase as the construction name; the command name the constructor sets
// afterwards is FAILURE_NAME, so the two texts differ.
const std::string CONSTRUCTION_NAME = "CommandFailureMessage";
const std::string FAILURE_NAME = "CommandFailure";

}  // namespace

CommandFailureMessage::CommandFailureMessage(picojson::object json, const std::string& traceId,
                                             picojson::value traceAsSent)
    : MessageTypeBase(std::move(json), CONSTRUCTION_NAME, traceId), _traceAsSent(std::move(traceAsSent)) {
    _logger->debug(DEZ_AT("  in CommandFailureMessage"));
    setCommandName(FAILURE_NAME);
    // Nothing is run for this command: only the reply from getOutputData goes out.
    _hasExecution = false;
    _hasOutput = true;
}

std::string CommandFailureMessage::getOutputData() {
    _logger->info(DEZ_AT("  in getOutputData"));
    // Without request JSON the result is the empty text rather than a reply.
    if (_json.empty()) {
        _logger->error(DEZ_AT("  in getOutputData : receive json is empty!"));
        return std::string();
    }
    // The send time and the serial are empty texts, since no exchange took place.
    picojson::object item;
    item[wire::KEY_STIME] = picojson::value(std::string());
    item[wire::KEY_STATUS] = picojson::value(wire::STATUS_FAILURE);
    item[wire::KEY_SERIAL] = picojson::value(std::string());
    item[wire::KEY_NUMBER] = picojson::value(replyNumber());
    item[wire::KEY_TYPE] = picojson::value(_type);

    const std::string ts = getTimestamp();
    _logger->info(DEZ_AT("  in getOutputData : gmt time -> {}"), ts);
    picojson::object result;
    result[wire::KEY_TIMESTAMP] = picojson::value(ts);
    result[wire::KEY_VALUES] = picojson::value(wire::oneItem(std::move(item)));
    // A trace id that came as another JSON type is echoed as it came (a numeric 42 stays 42);
    // otherwise the text id is used.
    result[wire::KEY_TRACE_ID] = _traceAsSent.is<picojson::null>() ? picojson::value(_traceId) : _traceAsSent;
    return wire::toJsonText(picojson::value(std::move(result)));
}

// Without a setting the request's number is used; with countup_number on, the current time in
// seconds replaces it, e.g. _number 7 at 1700 seconds gives 1700.
double CommandFailureMessage::replyNumber() const {
    if (_setting != nullptr && _setting->flag(data::keys::countup_number)) {
        _logger->info(DEZ_AT("  in getOutputData true"));
        return static_cast<double>(currentTime().tv_sec);
    }
    _logger->info(DEZ_AT("  in getOutputData false"));
    return static_cast<double>(_number);
}

}  // namespace orvvpp::command
