// The "ReadFromEchonetDevice" command: reads one property of an ECHONET Lite device.
#include "command/ReadEchonetDevMessage.h"

#include <utility>

#include "wire/LogLocation.h"
#include "wire/MessageConstants.h"

namespace orvvpp::command {

namespace {

// The class name that readDevice puts into its warnings about a malformed "command" array.
const std::string CLASS_NAME = "ReadEchonetDevMessage";
// Only the lower-case form marks a hexadecimal value.
const std::string HEX_PREFIX = "0x";

}  // namespace

ReadEchonetDevMessage::ReadEchonetDevMessage(picojson::object json, const std::string& traceId)
    : EchonetDevCommand(std::move(json), wire::COMMAND_NAMES[wire::CMD_READ_ECHONET], traceId) {
    _logger->debug(DEZ_AT("  in ReadEchonetDevMessage"));
    // No extra reader is passed: only the common device fields are read.
    readDevice(wire::COMMAND_NAMES[wire::CMD_READ_ECHONET], CLASS_NAME);
}

int32_t ReadEchonetDevMessage::execCommand() {
    _logger->info(DEZ_AT("  start execCommand"));
    // The request line is logged before posting. A non-zero code makes the worker run the command
    // again.
    return exchangeRequest(RequestLog::BeforeSending);
}

std::string ReadEchonetDevMessage::buildRequest(const std::string& requestId) const {
    // The four texts become items "1" to "4" in this order; a text XML cannot carry makes the
    // build return UnwritableText.
    return deviceRequest(requestId, {{wire::KEY_CLASSCODE, _classCode},
                                     {wire::KEY_MAKERCODE, _makerCode},
                                     {wire::KEY_SERIAL, _serial},
                                     {wire::KEY_EPC, _epc}});
}

std::string ReadEchonetDevMessage::getOutputData() {
    _logger->info(DEZ_AT("  in getOutputData"));
    // Written: the reply writes the line that tells which number was chosen.
    return deviceReply(NumberLog::Written);
}

// Only "0x" values give a number. Any other text leaves the item without one.
std::optional<double> ReadEchonetDevMessage::valueNumber(const std::string& text) const {
    if (const auto number = readHexValue(text)) {
        return static_cast<double>(*number);
    }
    return std::nullopt;
}

std::optional<int32_t> ReadEchonetDevMessage::readHexValue(const std::string& text) {
    // compare on a text shorter than two characters is non-zero, so "" and "0" give empty, as does
    // the upper-case "0X1F".
    if (text.compare(0, HEX_PREFIX.size(), HEX_PREFIX) != 0) {
        return std::nullopt;
    }
    // For example, "0x1F" reads "1F" as 31, "0x" reads "" as 0, and "0x1G" stops at G and gives 1.
    return leadingHexValue(text.substr(HEX_PREFIX.size()));
}

}  // namespace orvvpp::command
