// Modbus request frames: checks, ADUs and the answer texts (any thread; stateless).
#include "modbus/ModbusFrame.h"

namespace orvvpp::modbus {

namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
// The status digits in front of the device's answer: the exchange took place.
const std::string ANSWER_STATUS = "00";

// Returns -1 for any character that is not a hexadecimal digit; fromHex turns that into a refusal.
int nibble(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Big-endian: bytes 0x00 0x06 give 6.
std::uint16_t wordAt(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

}  // namespace

// Example: "0a1B" gives {0x0A, 0x1B}. "0A1" (odd length) or "0G" gives nothing, and an empty text
// gives no bytes.
std::optional<Bytes> ModbusFrame::fromHex(const std::string& text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    Bytes bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = nibble(text[i]);
        const int low = nibble(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

std::string ModbusFrame::toHex(const Bytes& bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        // High nibble first: 0x3C becomes "3C".
        text.push_back(HEX_DIGITS[byte >> 4]);
        text.push_back(HEX_DIGITS[byte & 0x0F]);
    }
    return text;
}

// The length word counts the unit and the PDU, which is the frame less its first six bytes. A
// 12-byte frame needs protocol 0 at bytes 2-3 and length 6 at bytes 4-5.
bool ModbusFrame::hasMbapHeader(const Bytes& frame) {
    return frame.size() > MBAP_BYTES && wordAt(frame, 2) == 0 && wordAt(frame, 4) == frame.size() - (MBAP_BYTES - 1);
}

std::optional<ModbusRequest> ModbusFrame::parse(const Bytes& frame, bool tcp) {
    ModbusRequest request;
    // A TCP frame without a valid header falls through and is read as unit and PDU, like a serial
    // frame.
    if (tcp && hasMbapHeader(frame)) {
        // The longest accepted is 7 header bytes plus 253 PDU bytes, 260 in all.
        if (frame.size() > MBAP_BYTES + MAX_PDU) {
            return std::nullopt;
        }
        request.transaction = wordAt(frame, 0);
        request.unit = frame[MBAP_BYTES - 1];
        request.pdu.assign(frame.begin() + MBAP_BYTES, frame.end());
        return request;
    }
    // At least a unit and a function code (2 bytes), at most 254.
    if (frame.size() < MIN_FRAME || frame.size() > MAX_FRAME) {
        return std::nullopt;
    }
    request.unit = frame[0];
    // The unit limit holds only on serial lines; a TCP frame may name any unit.
    if (!tcp && request.unit > MAX_SERIAL_UNIT) {
        return std::nullopt;
    }
    request.pdu.assign(frame.begin() + 1, frame.end());
    return request;
}

// The Modbus CRC-16: start at 0xFFFF, fold in each byte, then eight right shifts with the
// reflected polynomial 0xA001.
std::uint16_t ModbusFrame::crc16(const std::uint8_t* data, std::size_t size) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return crc;
}

Bytes ModbusFrame::rtuAdu(const ModbusRequest& request) {
    Bytes adu;
    adu.reserve(1 + request.pdu.size() + CRC_BYTES);
    adu.push_back(request.unit);
    adu.insert(adu.end(), request.pdu.begin(), request.pdu.end());
    const std::uint16_t crc = crc16(adu.data(), adu.size());
    // The CRC goes on the line low byte first.
    adu.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    adu.push_back(static_cast<std::uint8_t>(crc >> 8));
    return adu;
}

Bytes ModbusFrame::tcpAdu(const ModbusRequest& request, std::uint16_t transaction) {
    // The MBAP length counts the unit byte and the PDU: a 5-byte PDU gives length 6.
    const std::size_t length = request.pdu.size() + 1;
    Bytes adu = {static_cast<std::uint8_t>(transaction >> 8), static_cast<std::uint8_t>(transaction & 0xFF), 0, 0,
                 static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF), request.unit};
    adu.insert(adu.end(), request.pdu.begin(), request.pdu.end());
    return adu;
}

std::optional<std::uint8_t> ModbusFrame::functionOf(const Bytes& adu, bool tcp) {
    // The function code follows the 7-byte header on TCP and the unit byte on serial.
    const std::size_t at = tcp ? MBAP_BYTES : 1;
    if (adu.size() <= at) {
        return std::nullopt;
    }
    return adu[at];
}

std::string ModbusFrame::echoText(const std::string& target, const Bytes& adu) { return target + toHex(adu); }

// Only the answer carries the status digits; echoText joins target and ADU directly.
std::string ModbusFrame::answerText(const std::string& target, const Bytes& adu) {
    return target + ANSWER_STATUS + toHex(adu);
}

}  // namespace orvvpp::modbus
