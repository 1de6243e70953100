// The frame shared by the ECHONET Lite read and write; run by the worker that owns the command.
#include "command/EchonetDevCommand.h"

#include <utility>

#include "wire/MessageConstants.h"
#include "wire/MessageFormat.h"

namespace orvvpp::command {

EchonetDevCommand::EchonetDevCommand(picojson::object json, const std::string& name, const std::string& traceId)
    : LoggerCommand(std::move(json), name, traceId) {}

void EchonetDevCommand::readDevice(const std::string& name, const std::string& className,
                                   const std::function<void(const picojson::object&)>& readMore) {
    setCommandName(name);
    _hasExecution = true;
    _hasOutput = true;
    // readCommand runs the lambda during the call, so the captured readMore reference is still
    // live when it is used.
    readCommand(className, [this, &readMore](const picojson::object& element) {
        // readString leaves a field unchanged when the key is missing or not text, so with several
        // command objects the last one holding a field decides it.
        readString(element, wire::KEY_CLASSCODE, _classCode);
        readString(element, wire::KEY_MAKERCODE, _makerCode);
        readString(element, wire::KEY_SERIAL, _serial);
        readString(element, wire::KEY_EPC, _epc);
        if (readMore) {
            readMore(element);
        }
    });
}

std::string EchonetDevCommand::deviceReply(NumberLog log) {
    if (!hasCommandJson()) {
        return std::string();
    }
    const DataMap& data = responseData();
    picojson::object values = commonValues(responseStatus(), log);
    values[wire::KEY_SERIAL] = picojson::value(_serial);
    values[wire::KEY_CLASSCODE] = picojson::value(_classCode);
    // Only the first entry of the reply data is reported; with no data the item carries neither a
    // value nor a value text.
    if (!data.empty()) {
        const std::string& value = data.begin()->second;
        // The numeric value comes from the subclass's valueNumber; when it returns none, only the
        // value text is sent.
        if (const auto number = valueNumber(value)) {
            values[wire::KEY_VALUE] = picojson::value(*number);
        }
        values[wire::KEY_VALUESTR] = picojson::value(value);
    }
    return buildMessage(wire::oneItem(std::move(values)));
}

}  // namespace orvvpp::command
