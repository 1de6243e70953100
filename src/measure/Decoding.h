// How a measured value is read from a device's bytes: sign, width and scale; a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvvpp::measure {

struct Decoding {
    bool isSigned = false;
    unsigned bytes = 2;  // 1, 2 or 4
    double scale = 1.0;
    // Four bytes that are an IEEE 754 single (a Modbus f32), not an integer.
    bool isFloat = false;

    // The value of the first `bytes` bytes (big-endian) times the scale, as the text the
    // logger's answer carries: as many decimals as the scale has, no trailing zeros.
    // nullopt when the data is shorter than `bytes`.
    std::optional<std::string> text(const std::vector<uint8_t>& data) const;
    static bool validWidth(unsigned bytes) { return bytes == 1 || bytes == 2 || bytes == 4; }
};

}  // namespace orvvpp::measure
