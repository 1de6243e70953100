// A property map (0x9D, 0x9E, 0x9F): the set of EPCs a device lists; a plain value, any thread.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <vector>

namespace orvvpp::echonet {

// Below 16 properties the map is a count and a list of EPCs; from 16 on, a count and a
// 16-byte bitmap where bit b of byte n stands for EPC 0x80 + n + 0x10 * b.
class PropertyMap {
public:
    PropertyMap() = default;
    explicit PropertyMap(const std::vector<uint8_t>& epcs);

    // nullopt when the bytes are no map: empty, a list shorter than its count, or a bitmap
    // not of 16 bytes.
    static std::optional<PropertyMap> decode(const std::vector<uint8_t>& edt);
    std::vector<uint8_t> encode() const;

    bool contains(uint8_t epc) const { return _epcs.test(epc); }
    void add(uint8_t epc) { _epcs.set(epc); }
    std::size_t size() const { return _epcs.count(); }
    std::vector<uint8_t> epcs() const;

private:
    std::bitset<256> _epcs;
};

}  // namespace orvvpp::echonet
