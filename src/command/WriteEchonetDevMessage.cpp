// The "WriteToEchonetDevice" command: writes one property of an ECHONET Lite device.
#include "command/WriteEchonetDevMessage.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "wire/LogLocation.h"
#include "wire/MessageConstants.h"

namespace orvvpp::command {

namespace {

// The class name that readDevice puts into its warnings about a malformed "command" array.
const std::string CLASS_NAME = "WriteEchonetDevMessage";

}  // namespace

WriteEchonetDevMessage::WriteEchonetDevMessage(picojson::object json, const std::string& traceId)
    : EchonetDevCommand(std::move(json), wire::COMMAND_NAMES[wire::CMD_WRITE_ECHONET], traceId) {
    _logger->info(DEZ_AT("  in WriteEchonetDevMessage"));
    // The lambda runs once for each command object, after the common device fields, so a later
    // object's "setvalue" overwrites an earlier one.
    readDevice(wire::COMMAND_NAMES[wire::CMD_WRITE_ECHONET], CLASS_NAME, [this](const picojson::object& element) {
        // A "setvalue" that is not text leaves `_setValue` as it was, which is empty unless an
        // earlier object set it.
        readString(element, wire::KEY_SETVALUE, _setValue);
    });
}

int32_t WriteEchonetDevMessage::execCommand() {
    _logger->info(DEZ_AT("  start execCommand"));
    // The request line is logged before posting. A non-zero code makes the worker run the command
    // again.
    return exchangeRequest(RequestLog::BeforeSending);
}

std::string WriteEchonetDevMessage::buildRequest(const std::string& requestId) const {
    // Like the read request, but with the set value as a fifth item, "5".
    return deviceRequest(requestId, {{wire::KEY_CLASSCODE, _classCode},
                                     {wire::KEY_MAKERCODE, _makerCode},
                                     {wire::KEY_SERIAL, _serial},
                                     {wire::KEY_EPC, _epc},
                                     {wire::KEY_SETVALUE, _setValue}});
}

std::string WriteEchonetDevMessage::getOutputData() {
    _logger->info(DEZ_AT("  in getOutputData"));
    // Silent: unlike the read command, the reply number writes no line about which number was
    // chosen.
    return deviceReply(NumberLog::Silent);
}

std::optional<double> WriteEchonetDevMessage::valueNumber(const std::string& text) const {
    // Never empty: text that is not a decimal number still yields 0.
    return static_cast<double>(readDecimalValue(text));
}

int32_t WriteEchonetDevMessage::readDecimalValue(const std::string& text) {
    // strtol saturates at the range of long instead of overflowing; the clamp narrows that to 32 bits.
    const long value = std::strtol(text.c_str(), nullptr, 10);
    // strtol skips leading blanks and stops at the first non-digit: "12ab" gives 12, "0x10" gives
    // 0 and "abc" gives 0. Where long is 64 bits, "3000000000" reads as 3000000000 and is clamped
    // to 2147483647.
    return static_cast<int32_t>(std::clamp<long>(value, std::numeric_limits<int32_t>::min(),
                                                 std::numeric_limits<int32_t>::max()));
}

}  // namespace orvvpp::command
