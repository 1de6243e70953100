// Decoding of measured values; no state, any thread.
#include "measure/Decoding.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace orvvpp::measure {

namespace {

// The decimals of the scale's shortest text: 0.001 has 3, 0.25 has 2, 10 has none.
int decimalsOf(double scale) {
    // A scale whose shortest text uses an exponent, such as 1e-10, gets 9 decimals.
    const std::string text = fmt::format("{}", scale);
    if (text.find_first_of("eE") != std::string::npos) {
        return 9;
    }
    const auto dot = text.find('.');
    return dot == std::string::npos ? 0 : static_cast<int>(text.size() - dot - 1);
}

}  // namespace

// The bytes are read big-endian: {0x01, 0x02} with bytes 2 gives raw 0x0102, which is 258.
std::optional<std::string> Decoding::text(const std::vector<uint8_t>& data) const {
    if (!validWidth(bytes) || data.size() < bytes) {
        return std::nullopt;
    }
    uint32_t raw = 0;
    for (unsigned i = 0; i < bytes; ++i) {
        raw = (raw << 8) | data[i];
    }
    // The float path is taken only for four bytes; isFloat with a width of 1 or 2 falls through to
    // the integer path.
    if (isFloat && bytes == 4) {
        float number = 0;
        static_assert(sizeof number == sizeof raw, "an f32 is 4 bytes");
        std::memcpy(&number, &raw, sizeof number);
        if (!std::isfinite(number)) {
            return std::nullopt;
        }
        // The shortest text that reads back as the same single.
        return fmt::format("{}", number * static_cast<float>(scale));
    }
    int64_t value = raw;
    if (isSigned) {
        const unsigned bits = 8 * bytes;
        // Two's complement from the width: with 2 bytes, raw 0xFFFE has bit 15 set, so the value
        // is 65534 − 65536 = −2.
        if (raw & (uint32_t{1} << (bits - 1))) {
            value = static_cast<int64_t>(raw) - (int64_t{1} << bits);
        }
    }
    // With scale 0.1 and value 250 the text is "25.0", which the trimming turns into "25"; the dot
    // check keeps the zeros of "250" when the scale is 10.
    const int decimals = decimalsOf(scale);
    std::string out = fmt::format("{:.{}f}", static_cast<double>(value) * scale, decimals);
    if (out.find('.') != std::string::npos) {
        while (out.back() == '0') {
            out.pop_back();
        }
        if (out.back() == '.') {
            out.pop_back();
        }
    }
    // Rounding can leave a negative zero: value −1 with scale 1e-10 prints "-0.000000000", which
    // trims to "-0" and is answered as "0".
    return out == "-0" ? "0" : out;
}

}  // namespace orvvpp::measure
