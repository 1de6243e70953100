// One ECHONET Lite frame (format 1): a bounds-checked parser and a builder; no state, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "echonet/Eoj.h"

namespace orvvpp::echonet {

// Services (ESV) this program sends, answers or reads.
enum Esv : uint8_t {
    SETI_SNA = 0x50,
    SETC_SNA = 0x51,
    GET_SNA = 0x52,
    INF_SNA = 0x53,
    SETGET_SNA = 0x5E,
    SETI = 0x60,
    SETC = 0x61,
    GET = 0x62,
    INF_REQ = 0x63,
    SETGET = 0x6E,
    SET_RES = 0x71,
    GET_RES = 0x72,
    INF = 0x73,
    INFC = 0x74,
    INFC_RES = 0x7A,
    SETGET_RES = 0x7E,
};

constexpr uint16_t ECHONET_PORT = 3610;
constexpr const char* MULTICAST_GROUP = "224.0.23.0";
// The largest datagram we read or build; a frame beyond it cannot be ours to answer.
constexpr std::size_t MAX_FRAME_BYTES = 1500;

struct Property {
    uint8_t epc = 0;
    std::vector<uint8_t> edt;
};

// Why a datagram is not a frame we take; Format2 is a valid frame of the arbitrary format,
// ignored rather than counted as malformed.
enum class ParseError { None, TooShort, NotEchonet, Format2, Truncated };

// A frame of the specified message format. For SetGet services, `properties` is the Set list
// and `getProperties` the Get list; other services use `properties` only.
class Frame {
public:
    uint16_t tid = 0;
    Eoj seoj;
    Eoj deoj;
    uint8_t esv = 0;
    std::vector<Property> properties;
    std::vector<Property> getProperties;

    // Parses one datagram; on failure `error` names the cause and the returned frame is empty.
    static bool parse(const uint8_t* data, std::size_t size, Frame& out, ParseError& error);
    // The datagram for this frame. Lists longer than 255 properties or values longer than 255
    // bytes cannot be carried: `encode` returns an empty vector for them.
    std::vector<uint8_t> encode() const;

    static bool isSetGet(uint8_t esv) { return esv == SETGET || esv == SETGET_RES || esv == SETGET_SNA; }
    // The property with this EPC, or nullptr.
    const Property* find(uint8_t epc) const;
};

const char* parseErrorName(ParseError error);
// The bytes as upper-case hex without a prefix ("0BB8").
std::string hexUpper(const std::vector<uint8_t>& bytes);

}  // namespace orvvpp::echonet
