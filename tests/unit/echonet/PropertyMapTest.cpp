// Property maps in their list and bitmap forms, and the bytes that are no map.
#include <cstdint>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "echonet/PropertyMap.h"

namespace {

using orvvpp::echonet::PropertyMap;

struct MapCase {
    const char* name;
    std::vector<uint8_t> edt;
    bool valid;
    std::vector<uint8_t> epcs;
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

// A count byte and 16 bitmap bytes. An EPC e sets bit (e-0x80)>>4 of byte 1+((e-0x80)&0x0F); for
// example, E3 gives offset 0x63, byte 4, bit 6.
std::vector<uint8_t> bitmapOf(const std::vector<uint8_t>& epcs) {
    std::vector<uint8_t> edt(17, 0);
    edt[0] = static_cast<uint8_t>(epcs.size());
    for (uint8_t epc : epcs) {
        edt[1 + ((epc - 0x80) & 0x0F)] |= static_cast<uint8_t>(1u << ((epc - 0x80) >> 4));
    }
    return edt;
}

// Sixteen EPCs, deliberately unsorted, enough to force the bitmap form.
std::vector<uint8_t> sixteen() {
    return {0x80, 0x81, 0x82, 0x83, 0x88, 0x8A, 0x8D, 0x9D, 0x9E, 0x9F, 0xE0, 0xE1, 0xE3, 0xA0, 0xFF, 0xF0};
}

// A leading count below 16 means a list of that many EPCs, while 16 or more means 16 bitmap bytes
// follow. Too few bytes for either form is no map.
const std::vector<MapCase> kMapCases = {
    {"EmptyList", {0x00}, true, {}},
    {"ShortList", {0x03, 0x80, 0x9F, 0xE0}, true, {0x80, 0x9F, 0xE0}},
    {"FifteenInList", {0x0F, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E},
     true, {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E}},
    // Byte 0 bit 0 is 0x80, byte 0 bit 7 is 0xF0, byte 15 bit 7 is 0xFF.
    {"BitmapCorners", {0x10, 0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}, true, {0x80, 0xF0, 0xFF}},
    {"BitmapSixteen", bitmapOf(sixteen()), true, sixteen()},
    {"NoBytes", {}, false, {}},
    {"ListShorterThanCount", {0x03, 0x80, 0x81}, false, {}},
    {"BitmapShort", {0x10, 0xFF, 0xFF}, false, {}},
};

class PropertyMapDecodeTest : public testing::TestWithParam<MapCase> {};

TEST_P(PropertyMapDecodeTest, Decodes) {
    const MapCase& c = GetParam();
    const auto map = PropertyMap::decode(c.edt);
    ASSERT_EQ(map.has_value(), c.valid);
    if (map) {
        auto expected = c.epcs;
        // epcs() is compared against a sorted list, because maps come back in ascending EPC order.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(map->epcs(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PropertyMapDecodeTest, testing::ValuesIn(kMapCases),
                         [](const testing::TestParamInfo<MapCase>& info) { return info.param.name; });

TEST(PropertyMapTest, EncodeChoosesTheFormBySizeAndDecodesBack) {
    // Fewer than 16 EPCs encode as a list of 1+count bytes; from 16 on, as the 17-byte bitmap. At
    // 128 EPCs, 80 to FF fill the whole bitmap.
    for (std::size_t count : {0u, 1u, 15u, 16u, 40u, 128u}) {
        PropertyMap map;
        for (std::size_t i = 0; i < count; ++i) {
            map.add(static_cast<uint8_t>(0x80 + i));
        }
        const auto edt = map.encode();
        EXPECT_EQ(edt.size(), count < 16 ? 1 + count : 17u) << count;
        const auto back = PropertyMap::decode(edt);
        ASSERT_TRUE(back.has_value()) << count;
        EXPECT_EQ(back->epcs(), map.epcs()) << count;
    }
}

}  // namespace
