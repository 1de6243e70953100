// Device keys from command texts, and serial numbers without their padding; any thread.
#include "echonet/DeviceKey.h"

#include <cstdio>

namespace orvvpp::echonet {

std::optional<uint32_t> parseHexCode(const std::string& text, std::size_t digits) {
    std::size_t start = 0;
    // The prefix is optional, but what follows must be exactly `digits` hex digits: with 6,
    // "0x027901" and "027901" both give 0x027901, while "0x27901" fails.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        start = 2;
    }
    if (text.size() - start != digits) {
        return std::nullopt;
    }
    uint32_t value = 0;
    // Each digit adds four bits at the bottom, so six digits fill at most 24 bits.
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = (value << 4) | digit;
    }
    return value;
}

std::optional<DeviceKey> DeviceKey::fromText(const std::string& classCode, const std::string& makerCode,
                                             const std::string& serial) {
    // Both codes must be six hex digits; the serial is only trimmed, never rejected.
    const auto eoj = parseHexCode(classCode, 6);
    const auto maker = parseHexCode(makerCode, 6);
    if (!eoj || !maker) {
        return std::nullopt;
    }
    return DeviceKey{*eoj, *maker, normalSerial(serial)};
}

std::string DeviceKey::normalSerial(const std::string& raw) {
    // Only NUL bytes and spaces at the ends are removed and inner ones stay: "\0PV0001  " gives
    // "PV0001", and a serial of padding alone gives an empty one.
    const auto padding = [](char c) { return c == '\0' || c == ' '; };
    std::size_t begin = 0;
    std::size_t end = raw.size();
    while (begin < end && padding(raw[begin])) {
        ++begin;
    }
    while (end > begin && padding(raw[end - 1])) {
        --end;
    }
    return raw.substr(begin, end - begin);
}

std::string DeviceKey::text() const {
    char codes[32];
    // Each code takes at least six digits, and 32 bytes hold the text even with eight-digit codes.
    std::snprintf(codes, sizeof codes, "0x%06X/0x%06X/", static_cast<unsigned>(eoj), static_cast<unsigned>(maker));
    return codes + serial;
}

}  // namespace orvvpp::echonet
