// The ECHONET Lite frame parser and builder; no state, any thread.
#include "echonet/Frame.h"

#include <utility>

namespace orvvpp::echonet {

namespace {

constexpr uint8_t EHD1 = 0x10;
constexpr uint8_t EHD2_FORMAT1 = 0x81;
constexpr uint8_t EHD2_FORMAT2 = 0x82;
// The header is 12 bytes, and OPC is its last byte.
constexpr std::size_t HEADER_BYTES = 12;  // EHD1 EHD2 TID(2) SEOJ(3) DEOJ(3) ESV OPC
// The property count and each PDC are single bytes, so neither can exceed 255.
constexpr std::size_t MAX_LIST = 255;

Eoj eojAt(const uint8_t* p) { return Eoj{p[0], p[1], p[2]}; }

// Reads `count` properties from data[pos..size); false when one runs past the end.
bool readList(const uint8_t* data, std::size_t size, std::size_t& pos, std::size_t count,
              std::vector<Property>& out) {
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // pos never passes size, so `size - pos` cannot wrap. For example, with size 13 and pos
        // 12, only one byte is left and the check fails.
        if (size - pos < 2) {
            return false;
        }
        Property property;
        property.epc = data[pos];
        const std::size_t pdc = data[pos + 1];
        pos += 2;
        // For example, a PDC of 3 with 2 bytes left fails instead of reading past the datagram.
        if (size - pos < pdc) {
            return false;
        }
        property.edt.assign(data + pos, data + pos + pdc);
        pos += pdc;
        out.push_back(std::move(property));
    }
    return true;
}

// On failure, bytes already appended stay in `out`, and encode discards the whole buffer.
bool writeList(const std::vector<Property>& list, std::vector<uint8_t>& out) {
    if (list.size() > MAX_LIST) {
        return false;
    }
    out.push_back(static_cast<uint8_t>(list.size()));
    for (const auto& property : list) {
        if (property.edt.size() > MAX_LIST) {
            return false;
        }
        out.push_back(property.epc);
        out.push_back(static_cast<uint8_t>(property.edt.size()));
        out.insert(out.end(), property.edt.begin(), property.edt.end());
    }
    return true;
}

}  // namespace

bool Frame::parse(const uint8_t* data, std::size_t size, Frame& out, ParseError& error) {
    // Resetting first means a failed parse leaves an empty Frame in `out`.
    out = Frame();
    error = ParseError::None;
    // This is checked before the length test, so even a short datagram with the arbitrary-format
    // header is counted as Format2.
    if (size >= 2 && data[0] == EHD1 && data[1] == EHD2_FORMAT2) {
        error = ParseError::Format2;
        return false;
    }
    if (size < HEADER_BYTES) {
        error = ParseError::TooShort;
        return false;
    }
    if (data[0] != EHD1 || data[1] != EHD2_FORMAT1) {
        error = ParseError::NotEchonet;
        return false;
    }
    Frame frame;
    frame.tid = static_cast<uint16_t>((data[2] << 8) | data[3]);
    frame.seoj = eojAt(data + 4);
    frame.deoj = eojAt(data + 7);
    frame.esv = data[10];
    std::size_t pos = HEADER_BYTES;
    // Properties go into a local frame, and `out` receives it only once every list is whole.
    bool whole = readList(data, size, pos, data[11], frame.properties);
    if (whole && isSetGet(frame.esv)) {
        // The Get list's own count (OPCGet) follows the Set list.
        whole = pos < size;
        if (whole) {
            const std::size_t getCount = data[pos++];
            whole = readList(data, size, pos, getCount, frame.getProperties);
        }
    }
    if (!whole) {
        error = ParseError::Truncated;
        return false;
    }
    // Bytes after the last property are left unread: a sender's padding harms no field.
    out = std::move(frame);
    return true;
}

std::vector<uint8_t> Frame::encode() const {
    std::vector<uint8_t> out;
    out.reserve(HEADER_BYTES + 16);
    out.push_back(EHD1);
    out.push_back(EHD2_FORMAT1);
    out.push_back(static_cast<uint8_t>(tid >> 8));
    out.push_back(static_cast<uint8_t>(tid));
    for (const Eoj& eoj : {seoj, deoj}) {
        out.push_back(eoj.group);
        out.push_back(eoj.cls);
        out.push_back(eoj.instance);
    }
    out.push_back(esv);
    // An empty result signals that some list or EDT exceeded 255 entries or bytes.
    if (!writeList(properties, out) || (isSetGet(esv) && !writeList(getProperties, out))) {
        return {};
    }
    return out;
}

// Returns the first match in the Set or plain list only; later duplicates and getProperties are
// not searched.
const Property* Frame::find(uint8_t epc) const {
    for (const auto& property : properties) {
        if (property.epc == epc) {
            return &property;
        }
    }
    return nullptr;
}

const char* parseErrorName(ParseError error) {
    switch (error) {
        case ParseError::None: return "none";
        case ParseError::TooShort: return "shorter than a header";
        case ParseError::NotEchonet: return "not an ECHONET Lite header";
        case ParseError::Format2: return "arbitrary message format";
        case ParseError::Truncated: return "a property runs past the datagram";
    }
    // Reached only for a value outside the named cases.
    return "unknown";
}

std::string hexUpper(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // For example, {0x05, 0xFF} becomes "05FF", two digits per byte with the high nibble
        // first.
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0F]);
    }
    return text;
}

}  // namespace orvvpp::echonet
