// An ECHONET Lite object: class group, class and instance; a plain value, any thread.
#pragma once

#include <cstdint>
#include <string>

namespace orvvpp::echonet {

struct Eoj {
    uint8_t group = 0;
    uint8_t cls = 0;
    uint8_t instance = 0;

    // The three bytes as one number, 0xGGCCII.
    uint32_t code() const { return (uint32_t{group} << 16) | (uint32_t{cls} << 8) | instance; }
    static Eoj fromCode(uint32_t code) {
        return Eoj{static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    }
    // Class group and class, without the instance.
    uint16_t classCode() const { return static_cast<uint16_t>((group << 8) | cls); }
    bool operator==(const Eoj& other) const { return code() == other.code(); }
    bool operator!=(const Eoj& other) const { return code() != other.code(); }
    bool operator<(const Eoj& other) const { return code() < other.code(); }
};

// Objects and codes our node and its discovery use.
constexpr uint32_t NODE_PROFILE = 0x0EF001;
constexpr uint32_t NODE_PROFILE_SEND_ONLY = 0x0EF002;
constexpr uint16_t NODE_PROFILE_CLASS = 0x0EF0;
constexpr uint32_t CONTROLLER = 0x05FF01;

}  // namespace orvvpp::echonet
