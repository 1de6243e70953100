// Property maps in their two forms, list and bitmap; no state, any thread.
#include "echonet/PropertyMap.h"

namespace orvvpp::echonet {

namespace {

// A count below this means a list of EPCs; a count of this or more means the bitmap form, whatever
// bits it sets.
constexpr std::size_t LIST_LIMIT = 16;
constexpr std::size_t BITMAP_BYTES = 16;
constexpr uint8_t BITMAP_BASE = 0x80;

}  // namespace

PropertyMap::PropertyMap(const std::vector<uint8_t>& epcs) {
    for (uint8_t epc : epcs) {
        _epcs.set(epc);
    }
}

std::optional<PropertyMap> PropertyMap::decode(const std::vector<uint8_t>& edt) {
    if (edt.empty()) {
        return std::nullopt;
    }
    const std::size_t count = edt[0];
    PropertyMap map;
    // For example, {0x02, 0x80, 0xD5} decodes to 0x80 and 0xD5. A count of 3 with only two EPCs
    // following gives nullopt.
    if (count < LIST_LIMIT) {
        if (edt.size() < 1 + count) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < count; ++i) {
            map.add(edt[1 + i]);
        }
        return map;
    }
    if (edt.size() < 1 + BITMAP_BYTES) {
        return std::nullopt;
    }
    // Bytes past the 16 bitmap bytes are ignored.
    for (std::size_t n = 0; n < BITMAP_BYTES; ++n) {
        for (unsigned b = 0; b < 8; ++b) {
            if (edt[1 + n] & (1u << b)) {
                map.add(static_cast<uint8_t>(BITMAP_BASE + n + 0x10 * b));
            }
        }
    }
    return map;
}

std::vector<uint8_t> PropertyMap::encode() const {
    const std::vector<uint8_t> list = epcs();
    std::vector<uint8_t> out;
    out.reserve(1 + BITMAP_BYTES);
    out.push_back(static_cast<uint8_t>(list.size()));
    // The list form needs no translation.
    if (list.size() < LIST_LIMIT) {
        for (uint8_t epc : list) {
            out.push_back(epc);
        }
        return out;
    }
    // The bitmap holds only EPCs from 0x80 on, the range of every property code.
    out.resize(1 + BITMAP_BYTES, 0);
    std::size_t mapped = 0;
    for (uint8_t epc : list) {
        if (epc >= BITMAP_BASE) {
            const unsigned offset = epc - BITMAP_BASE;
            // The low nibble of the offset picks the byte and the high nibble picks the bit. For
            // example, 0x9F has offset 0x1F, giving byte 1 + 15 = 16 and bit 1.
            out[1 + (offset & 0x0F)] |= static_cast<uint8_t>(1u << (offset >> 4));
            ++mapped;
        }
    }
    out[0] = static_cast<uint8_t>(mapped);
    return out;
}

std::vector<uint8_t> PropertyMap::epcs() const {
    std::vector<uint8_t> out;
    // The bitset is walked upward, so the list is always in ascending EPC order.
    for (unsigned epc = 0; epc < 256; ++epc) {
        if (_epcs.test(epc)) {
            out.push_back(static_cast<uint8_t>(epc));
        }
    }
    return out;
}

}  // namespace orvvpp::echonet
