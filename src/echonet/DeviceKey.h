// The name a command gives a device: object with instance, maker code, serial; a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace orvvpp::echonet {

struct DeviceKey {
    uint32_t eoj = 0;    // class group, class and instance, 0xGGCCII
    uint32_t maker = 0;  // the three-byte maker code
    std::string serial;  // without its padding (normalSerial)

    bool operator<(const DeviceKey& other) const {
        return std::tie(eoj, maker, serial) < std::tie(other.eoj, other.maker, other.serial);
    }
    bool operator==(const DeviceKey& other) const {
        return eoj == other.eoj && maker == other.maker && serial == other.serial;
    }

    // From a command's texts: "0x027901" (6 hex digits), "0x000005" (6), and the serial as
    // given. nullopt when a code is not of that form.
    static std::optional<DeviceKey> fromText(const std::string& classCode, const std::string& makerCode,
                                             const std::string& serial);
    // A serial without the 0x00 bytes and spaces that pad it at either end.
    static std::string normalSerial(const std::string& raw);
    // "0x027901/0x000005/PV0001", for logs.
    std::string text() const;
};

// A code of `digits` hex digits with an optional "0x"/"0X" prefix, or nullopt.
std::optional<uint32_t> parseHexCode(const std::string& text, std::size_t digits);

}  // namespace orvvpp::echonet
