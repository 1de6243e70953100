// Modbus request frames: the checks before a frame may go on a line, the ADU around it and
// the text shapes of the echo and the answer (any thread; stateless).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "modbus/ModbusOutcome.h"

namespace orvvpp::modbus {

// A request taken apart: the unit it is for and its PDU (function code and data). A TCP
// frame that came with its own MBAP header keeps that header's transaction identifier.
struct ModbusRequest {
    std::uint8_t unit = 0;
    Bytes pdu;
    std::optional<std::uint16_t> transaction;
};

class ModbusFrame {
public:
    // Unit and PDU: a serial ADU without its CRC, a TCP ADU without its MBAP header.
    static constexpr std::size_t MIN_FRAME = 2;
    static constexpr std::size_t MAX_PDU = 253;
    static constexpr std::size_t MAX_FRAME = 1 + MAX_PDU;
    static constexpr std::size_t MBAP_BYTES = 7;
    static constexpr std::size_t CRC_BYTES = 2;
    // The highest unit a serial line may address; the ones above are reserved.
    static constexpr std::uint8_t MAX_SERIAL_UNIT = 247;
    static constexpr std::uint8_t BROADCAST_UNIT = 0;
    static constexpr std::uint8_t EXCEPTION_BIT = 0x80;

    // The bytes of an even-length hexadecimal text (either case); nothing for any other text.
    static std::optional<Bytes> fromHex(const std::string& text);
    // Upper-case hexadecimal text of `bytes`.
    static std::string toHex(const Bytes& bytes);

    // The request of a frame for a serial (`tcp` false) or TCP channel; nothing for a frame
    // that no Modbus ADU can carry: shorter than 2 bytes, longer than a unit and the longest
    // PDU (on TCP: than the longest ADU when it carries its MBAP header), or, on a serial
    // line, for a reserved unit.
    static std::optional<ModbusRequest> parse(const Bytes& frame, bool tcp);
    // True when `frame` starts with an MBAP header that gives its own length.
    static bool hasMbapHeader(const Bytes& frame);

    static std::uint16_t crc16(const std::uint8_t* data, std::size_t size);
    // Unit, PDU and CRC, low byte first.
    static Bytes rtuAdu(const ModbusRequest& request);
    // MBAP header (transaction, protocol 0, length), unit and PDU.
    static Bytes tcpAdu(const ModbusRequest& request, std::uint16_t transaction);

    // The function code of an ADU; nothing when it is too short to have one.
    static std::optional<std::uint8_t> functionOf(const Bytes& adu, bool tcp);

    // The logger's answer entries: the echo is the target (channel and address, two digits
    // each) and the ADU sent; the answer the target, a status of two digits and the ADU
    // received, all in upper-case hexadecimal.
    static std::string echoText(const std::string& target, const Bytes& adu);
    static std::string answerText(const std::string& target, const Bytes& adu);
};

}  // namespace orvvpp::modbus
