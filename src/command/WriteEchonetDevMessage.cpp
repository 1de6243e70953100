// The "WriteToEchonetDevice" command: writes one property of an ECHONET Lite device.
#include "command/WriteEchonetDevMessage.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "wire/LogLocation.h"
#include "wire/MessageConstants.h"
#include "wire/MessageFormat.h"

namespace orvvpp::command {

namespace {

const std::string CLASS_NAME = "WriteEchonetDevMessage";

}  // namespace

WriteEchonetDevMessage::WriteEchonetDevMessage(picojson::object json, const std::string& traceId)
    : LoggerCommand(std::move(json), wire::COMMAND_NAMES[wire::CMD_WRITE_ECHONET], traceId) {
    _logger->info(DEZ_AT("  in WriteEchonetDevMessage"));
    setCommandName(wire::COMMAND_NAMES[wire::CMD_WRITE_ECHONET]);
    _hasExecution = true;
    _hasOutput = true;
    readCommand(CLASS_NAME, [this](const picojson::object& element) {
        readString(element, wire::KEY_CLASSCODE, _classCode);
        readString(element, wire::KEY_MAKERCODE, _makerCode);
        readString(element, wire::KEY_SERIAL, _serial);
        readString(element, wire::KEY_EPC, _epc);
        readString(element, wire::KEY_SETVALUE, _setValue);
    });
}

int32_t WriteEchonetDevMessage::execCommand() {
    _logger->info(DEZ_AT("  start execCommand"));
    return exchangeDeviceData(numberedData({_classCode, _makerCode, _serial, _epc, _setValue}));
}

std::string WriteEchonetDevMessage::getOutputData() {
    _logger->info(DEZ_AT("  in getOutputData"));
    if (!hasCommandJson()) {
        return std::string();
    }
    const DataMap& data = responseData();
    picojson::object values = commonValues(responseStatus(), NumberLog::Silent);
    values[wire::KEY_SERIAL] = picojson::value(_serial);
    values[wire::KEY_CLASSCODE] = picojson::value(_classCode);
    if (!data.empty()) {
        const std::string& value = data.begin()->second;
        values[wire::KEY_VALUE] = picojson::value(static_cast<double>(readDecimalValue(value)));
        values[wire::KEY_VALUESTR] = picojson::value(value);
    }
    return buildMessage(wire::oneItem(std::move(values)));
}

int32_t WriteEchonetDevMessage::readDecimalValue(const std::string& text) {
    // strtol saturates at the range of long instead of overflowing; the clamp narrows that to 32 bits.
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int32_t>(std::clamp<long>(value, std::numeric_limits<int32_t>::min(),
                                                 std::numeric_limits<int32_t>::max()));
}

}  // namespace orvvpp::command
