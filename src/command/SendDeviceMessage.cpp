// The "SendDeviceCommand" command: a raw Modbus frame to a device through the logger.
#include "command/SendDeviceMessage.h"

#include <utility>

#include "wire/LogLocation.h"
#include "wire/JsonNumber.h"
#include "wire/MessageConstants.h"
#include "wire/MessageFormat.h"

namespace orvvpp::command {

namespace {

const std::string CLASS_NAME = "SendDeviceMessage";
// The name a refused build would give the frame check, the daemon's own text.
const std::string FRAME_CHECK_FIELD = "framecheck";
// Keys of the response data: the logger's echo of the request and the device's answer.
const std::string RESPONSE_ECHO = "1";
const std::string RESPONSE_ANSWER = "2";

// Modbus function codes: reads answer with a byte count, writes with a fixed-length echo.
const std::string FC_READ_HOLDING = "03";
const std::string FC_READ_INPUT = "04";
const std::string FC_WRITE_SINGLE = "06";
const std::string FC_WRITE_MULTIPLE = "10";

// A function code or byte count: one byte as two hexadecimal characters.
constexpr std::size_t FIELD_CHARS = 2;
// Channel and address digits in front of both frames; the response has two characters more
// in front.
constexpr std::size_t TARGET_CHARS = 4;
constexpr std::size_t RESPONSE_PREFIX_CHARS = 6;
constexpr std::size_t CRC_CHARS = 4;
// Modbus TCP: function code and byte count behind the 7-byte header.
constexpr std::size_t TCP_FUNCTION_AT = 14;
constexpr std::size_t TCP_COUNT_AT = 16;
constexpr std::size_t TCP_READ_HEADER_BYTES = 9;
constexpr std::size_t TCP_WRITE_ECHO_CHARS = 24;
// Modbus RTU, counted on the untrimmed response text.
constexpr std::size_t RTU_FUNCTION_AT = 8;
constexpr std::size_t RTU_COUNT_AT = 10;
constexpr std::size_t RTU_READ_HEADER_BYTES = 3;
constexpr std::size_t RTU_WRITE_ECHO_CHARS = 12;

// substr that keeps what there is instead of throwing for a start beyond the text.
std::string part(const std::string& text, std::size_t start, std::size_t count = std::string::npos) {
    return start >= text.size() ? std::string() : text.substr(start, count);
}

std::string lastTwo(const std::string& text) { return text.size() > 2 ? text.substr(text.size() - 2) : text; }

// The item `key` of the response data; the empty text when there is none.
const std::string& itemOf(const LoggerCommand::DataMap& data, const std::string& key) {
    static const std::string none;
    const auto it = data.find(key);
    return it != data.end() ? it->second : none;
}

bool isRead(const std::string& code) { return code == FC_READ_HOLDING || code == FC_READ_INPUT; }
bool isWrite(const std::string& code) { return code == FC_WRITE_SINGLE || code == FC_WRITE_MULTIPLE; }

// Characters of a read answer holding the byte count at `countAt` of `text`.
std::size_t readAnswerChars(const std::string& text, std::size_t countAt, std::size_t headerBytes) {
    const auto count = static_cast<std::size_t>(LoggerCommand::leadingHexValue(part(text, countAt, FIELD_CHARS)));
    return (count + headerBytes) * 2;
}

}  // namespace

SendDeviceMessage::SendDeviceMessage(picojson::object json, const std::string& traceId)
    : LoggerCommand(std::move(json), wire::COMMAND_NAMES[wire::CMD_SEND_DEVICE], traceId) {
    _logger->debug(DEZ_AT("  in SendDeviceMessage"));
    setCommandName(wire::COMMAND_NAMES[wire::CMD_SEND_DEVICE]);
    _hasExecution = true;
    _hasOutput = true;
    readCommand(CLASS_NAME, [this](const picojson::object& element) {
        readInt32Text(element, wire::KEY_CHANNEL, _channel);
        readInt32Text(element, wire::KEY_ADDRESS, _address);
        readString(element, wire::KEY_MODBUSCMD, _modbusCmd);
    });
}

void SendDeviceMessage::readInt32Text(const picojson::object& element, const std::string& key, std::string& target) {
    const auto it = element.find(key);
    if (it == element.end() || !it->second.is<double>()) {
        return;
    }
    if (const auto value = wire::truncatedJsonToInt32(it->second.get<double>())) {
        target = std::to_string(*value);
    }
}

bool SendDeviceMessage::isTcpChannel() const { return _setting != nullptr && _setting->isTcpChannel(_channel); }

int32_t SendDeviceMessage::execCommand() {
    _logger->info(DEZ_AT("  start execCommand"));
    _logger->debug(DEZ_AT("  channel + address -> {}"), target());
    return exchangeRequest(RequestLog::BeforeSending);
}

// A missing channel or address leaves only the "0" to work on: the target is then shorter.
std::string SendDeviceMessage::target() const { return lastTwo("0" + _channel) + lastTwo("0" + _address); }

std::string SendDeviceMessage::buildRequest(const std::string& requestId) const {
    const std::string where = target();
    return deviceRequest(requestId, {{wire::KEY_CHANNEL, where},
                                     {wire::KEY_MODBUSCMD, _modbusCmd},
                                     {FRAME_CHECK_FIELD, isTcpChannel() ? wire::FRAME_CHECK_NONE : wire::FRAME_CHECK_CRC}});
}

std::string SendDeviceMessage::getOutputData() {
    _logger->info(DEZ_AT("  in getOutputData"));
    if (!hasCommandJson()) {
        return std::string();
    }
    const DataMap& data = responseData();
    picojson::object values = commonValues(responseStatus(), NumberLog::Written);
    if (!data.empty()) {
        const bool tcp = isTcpChannel();
        const std::string& request = itemOf(data, RESPONSE_ECHO);
        _logger->debug(DEZ_AT("  in request data: {}"), request);
        values[wire::KEY_REQUESTDATA] = picojson::value(trimRequestFrame(request, tcp));
        const std::string& response = itemOf(data, RESPONSE_ANSWER);
        _logger->debug(DEZ_AT("  in response data: {}"), response);
        values[wire::KEY_RESPONSEDATA] = picojson::value(trimResponseFrame(response, tcp));
    }
    return buildMessage(wire::oneItem(std::move(values)));
}

std::string SendDeviceMessage::trimRequestFrame(const std::string& frame, bool tcp) {
    const std::string rest = part(frame, TARGET_CHARS);
    if (tcp) {
        return rest;
    }
    return rest.substr(0, rest.size() > CRC_CHARS ? rest.size() - CRC_CHARS : 0);
}

std::string SendDeviceMessage::trimResponseFrame(const std::string& frame, bool tcp) {
    if (tcp) {
        const std::string rest = part(frame, RESPONSE_PREFIX_CHARS);
        const std::string code = part(rest, TCP_FUNCTION_AT, FIELD_CHARS);
        if (isRead(code)) {
            return rest.substr(0, readAnswerChars(rest, TCP_COUNT_AT, TCP_READ_HEADER_BYTES));
        }
        return isWrite(code) ? rest.substr(0, TCP_WRITE_ECHO_CHARS) : rest;
    }
    const std::string code = part(frame, RTU_FUNCTION_AT, FIELD_CHARS);
    if (isRead(code)) {
        return part(frame, RESPONSE_PREFIX_CHARS, readAnswerChars(frame, RTU_COUNT_AT, RTU_READ_HEADER_BYTES));
    }
    return isWrite(code) ? part(frame, RESPONSE_PREFIX_CHARS, RTU_WRITE_ECHO_CHARS) : frame;
}

}  // namespace orvvpp::command
