// Which texts an XML 1.0 document can carry and read back unchanged (any thread, no state).
#include "wire/XmlText.h"

namespace orvvpp::wire {

namespace {

// The code point of the UTF-8 sequence at `text[at]`, advancing `at`; -1 for a malformed,
// overlong or surrogate sequence.
long nextCodePoint(const std::string& text, std::size_t& at) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    long point = 0;
    long least = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, point = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, point = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, point = lead & 0x07, least = 0x10000;
    } else {
        return -1;
    }
    if (text.size() - at < length) {
        return -1;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return -1;
        }
        point = (point << 6) | (byte(at + i) & 0x3F);
    }
    at += length;
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        return -1;
    }
    return point;
}

// XML 1.0's Char (tab, line feed, carriage return, and the rest of the code points but the
// other controls, the surrogates, U+FFFE and U+FFFF), less the carriage return and, in an
// attribute, the tab and line feed: a parser reads them back as other characters.
bool isXmlChar(long point, bool attribute) {
    if (point < 0x20) {
        return !attribute && (point == 0x9 || point == 0xA);
    }
    return point <= 0xD7FF || (point >= 0xE000 && point <= 0xFFFD) || (point >= 0x10000 && point <= 0x10FFFF);
}

}  // namespace

bool isXmlText(const std::string& text, bool attribute) {
    std::size_t at = 0;
    while (at < text.size()) {
        if (!isXmlChar(nextCodePoint(text, at), attribute)) {
            return false;
        }
    }
    return true;
}

}  // namespace orvvpp::wire
