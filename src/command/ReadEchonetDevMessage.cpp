// The "ReadFromEchonetDevice" command: reads one property of an ECHONET Lite device.
#include "command/ReadEchonetDevMessage.h"

#include <utility>

#include "proc/LogLocation.h"
#include "command/MessageConstants.h"
#include "command/MessageFormat.h"

namespace orvvpp::command {

namespace {

const std::string CLASS_NAME = "ReadEchonetDevMessage";
// Only the lower-case form marks a hexadecimal value.
const std::string HEX_PREFIX = "0x";

}  // namespace

ReadEchonetDevMessage::ReadEchonetDevMessage(picojson::object json, const std::string& traceId)
    : LoggerCommand(std::move(json), COMMAND_NAMES[CMD_READ_ECHONET], traceId) {
    _logger->debug("[{}:{}]  in ReadEchonetDevMessage", DEZ_LOC);
    setCommandName(COMMAND_NAMES[CMD_READ_ECHONET]);
    _hasExecution = true;
    _hasOutput = true;
    readCommand(CLASS_NAME, [this](const picojson::object& element) {
        readString(element, KEY_CLASSCODE, _classCode);
        readString(element, KEY_MAKERCODE, _makerCode);
        readString(element, KEY_SERIAL, _serial);
        readString(element, KEY_EPC, _epc);
    });
}

int32_t ReadEchonetDevMessage::execCommand() {
    _logger->info("[{}:{}]  start execCommand", DEZ_LOC);
    return exchangeDeviceData(numberedData({_classCode, _makerCode, _serial, _epc}));
}

std::string ReadEchonetDevMessage::getOutputData() {
    _logger->info("[{}:{}]  in getOutputData", DEZ_LOC);
    if (!hasCommandJson()) {
        return std::string();
    }
    const DataMap& data = responseData();
    picojson::object values = commonValues(responseStatus(), NumberLog::Written);
    values[KEY_SERIAL] = picojson::value(_serial);
    values[KEY_CLASSCODE] = picojson::value(_classCode);
    if (!data.empty()) {
        const std::string& value = data.begin()->second;
        if (const auto number = readHexValue(value)) {
            values[KEY_VALUE] = picojson::value(static_cast<double>(*number));
        }
        values[KEY_VALUESTR] = picojson::value(value);
    }
    return buildMessage(oneItem(std::move(values)));
}

std::optional<int32_t> ReadEchonetDevMessage::readHexValue(const std::string& text) {
    if (text.compare(0, HEX_PREFIX.size(), HEX_PREFIX) != 0) {
        return std::nullopt;
    }
    return leadingHexValue(text.substr(HEX_PREFIX.size()));
}

}  // namespace orvvpp::command
