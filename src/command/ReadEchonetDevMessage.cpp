// The "ReadFromEchonetDevice" command: reads one property of an ECHONET Lite device.
#include "command/ReadEchonetDevMessage.h"

#include <utility>

#include "wire/LogLocation.h"
#include "wire/MessageConstants.h"
#include "wire/MessageFormat.h"

namespace orvvpp::command {

namespace {

const std::string CLASS_NAME = "ReadEchonetDevMessage";
// Only the lower-case form marks a hexadecimal value.
const std::string HEX_PREFIX = "0x";

}  // namespace

ReadEchonetDevMessage::ReadEchonetDevMessage(picojson::object json, const std::string& traceId)
    : LoggerCommand(std::move(json), wire::COMMAND_NAMES[wire::CMD_READ_ECHONET], traceId) {
    _logger->debug(DEZ_AT("  in ReadEchonetDevMessage"));
    setCommandName(wire::COMMAND_NAMES[wire::CMD_READ_ECHONET]);
    _hasExecution = true;
    _hasOutput = true;
    readCommand(CLASS_NAME, [this](const picojson::object& element) {
        readString(element, wire::KEY_CLASSCODE, _classCode);
        readString(element, wire::KEY_MAKERCODE, _makerCode);
        readString(element, wire::KEY_SERIAL, _serial);
        readString(element, wire::KEY_EPC, _epc);
    });
}

int32_t ReadEchonetDevMessage::execCommand() {
    _logger->info(DEZ_AT("  start execCommand"));
    return exchangeDeviceData(numberedData({_classCode, _makerCode, _serial, _epc}));
}

std::string ReadEchonetDevMessage::getOutputData() {
    _logger->info(DEZ_AT("  in getOutputData"));
    if (!hasCommandJson()) {
        return std::string();
    }
    const DataMap& data = responseData();
    picojson::object values = commonValues(responseStatus(), NumberLog::Written);
    values[wire::KEY_SERIAL] = picojson::value(_serial);
    values[wire::KEY_CLASSCODE] = picojson::value(_classCode);
    if (!data.empty()) {
        const std::string& value = data.begin()->second;
        if (const auto number = readHexValue(value)) {
            values[wire::KEY_VALUE] = picojson::value(static_cast<double>(*number));
        }
        values[wire::KEY_VALUESTR] = picojson::value(value);
    }
    return buildMessage(wire::oneItem(std::move(values)));
}

std::optional<int32_t> ReadEchonetDevMessage::readHexValue(const std::string& text) {
    if (text.compare(0, HEX_PREFIX.size(), HEX_PREFIX) != 0) {
        return std::nullopt;
    }
    return leadingHexValue(text.substr(HEX_PREFIX.size()));
}

}  // namespace orvvpp::command
