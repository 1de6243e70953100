// Device keys from command texts, serials without their padding, and the table's moves.
#include <arpa/inet.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "echonet/DeviceTable.h"

namespace {

using orvvpp::echonet::DeviceEntry;
using orvvpp::echonet::DeviceKey;
using orvvpp::echonet::DeviceTable;
using orvvpp::echonet::Eoj;

struct SerialCase {
    const char* name;
    std::string raw;
    std::string normal;
};

// Lets gtest print a case by its name rather than by its raw bytes, which may hold NULs.
void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.name; }

// NULs are written with an explicit length because a plain literal would end at the first NUL.
// Spaces and NULs are dropped from both ends but kept inside, and text that is all padding becomes
// empty.
const std::vector<SerialCase> kSerialCases = {
    {"Plain", "PV0001", "PV0001"},
    {"SpacesAfter", "PV0001      ", "PV0001"},
    {"NulsAfter", std::string("PV0001\0\0\0\0\0\0", 12), "PV0001"},
    {"SpacesBefore", "      PV0001", "PV0001"},
    {"MixedPadding", std::string(" \0PV0001 \0 ", 11), "PV0001"},
    {"InnerSpaceKept", "PV 0001 ", "PV 0001"},
    {"AllPadding", std::string("  \0\0", 4), ""},
    {"Empty", "", ""},
};

class SerialTest : public testing::TestWithParam<SerialCase> {};

TEST_P(SerialTest, DropsThePadding) {
    EXPECT_EQ(DeviceKey::normalSerial(GetParam().raw), GetParam().normal);
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialTest, testing::ValuesIn(kSerialCases),
                         [](const testing::TestParamInfo<SerialCase>& info) { return info.param.name; });

// eoj and maker are checked only when valid is true.
struct KeyCase {
    const char* name;
    std::string classCode;
    std::string makerCode;
    bool valid;
    uint32_t eoj;
    uint32_t maker;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// The codes must be exactly six hex digits, with or without a 0x or 0X prefix, in either case.
// Five or seven digits, a non-hex digit, a short maker code or a bare prefix are all rejected.
const std::vector<KeyCase> kKeyCases = {
    {"Prefixed", "0x027901", "0x000005", true, 0x027901, 0x000005},
    {"UpperPrefix", "0X027d01", "0X0000AB", true, 0x027D01, 0x0000AB},
    {"NoPrefix", "028801", "000005", true, 0x028801, 0x000005},
    {"FiveDigits", "0x02790", "0x000005", false, 0, 0},
    {"SevenDigits", "0x0279011", "0x000005", false, 0, 0},
    {"NotHex", "0x02790G", "0x000005", false, 0, 0},
    {"MakerShort", "0x027901", "0x05", false, 0, 0},
    {"Empty", "", "", false, 0, 0},
    {"PrefixOnly", "0x", "0x000005", false, 0, 0},
};

class KeyTest : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyTest, ReadsTheCodes) {
    const KeyCase& c = GetParam();
    // The serial "SN1  " is given padded, so each valid case also checks that fromText normalises
    // it to "SN1".
    const auto key = DeviceKey::fromText(c.classCode, c.makerCode, "SN1  ");
    // The assert stops the test before the key is dereferenced when its validity is wrong.
    ASSERT_EQ(key.has_value(), c.valid);
    if (key) {
        EXPECT_EQ(key->eoj, c.eoj);
        EXPECT_EQ(key->maker, c.maker);
        EXPECT_EQ(key->serial, "SN1");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyTest, testing::ValuesIn(kKeyCases),
                         [](const testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

// inet_addr gives the address in network byte order, the same form stored in DeviceEntry::address.
in_addr_t address(const char* text) { return inet_addr(text); }

DeviceEntry entryAt(const char* text, uint32_t eoj, bool pinned = false) {
    DeviceEntry entry;
    entry.address = address(text);
    entry.eoj = Eoj::fromCode(eoj);
    entry.pinned = pinned;
    return entry;
}

// A NUL-padded serial and the plain one build equal keys, so the entry put under one is found
// under the other. put returns true for a key it did not hold before.
TEST(DeviceTableTest, PaddedAndUnpaddedSerialsNameOneDevice) {
    DeviceTable table;
    const auto padded = DeviceKey::fromText("0x027901", "0x000005", std::string("PV0001\0\0\0\0\0\0", 12));
    const auto plain = DeviceKey::fromText("0x027901", "0x000005", "PV0001");
    ASSERT_TRUE(padded && plain);
    EXPECT_TRUE(table.put(*padded, entryAt("10.0.0.2", 0x027901)));
    ASSERT_NE(table.find(*plain), nullptr);
    EXPECT_EQ(table.find(*plain)->address, address("10.0.0.2"));
}

// put returns true when it inserts or moves a device, and false when the same address is put
// again; a move keeps one entry.
TEST(DeviceTableTest, ADeviceFoundAtANewAddressMoves) {
    DeviceTable table;
    const DeviceKey key{0x027901, 5, "PV0001"};
    EXPECT_TRUE(table.put(key, entryAt("10.0.0.2", 0x027901)));
    EXPECT_FALSE(table.put(key, entryAt("10.0.0.2", 0x027901)));
    EXPECT_TRUE(table.put(key, entryAt("10.0.0.9", 0x027901)));
    EXPECT_EQ(table.find(key)->address, address("10.0.0.9"));
    EXPECT_EQ(table.size(), 1u);
}

// Putting a key with a different serial at the same address and object removes the old key. keyAt
// then maps that address and object to the newcomer.
TEST(DeviceTableTest, AnotherDeviceAtTheSameObjectReplacesTheOld) {
    DeviceTable table;
    const DeviceKey old{0x027901, 5, "PV0001"};
    const DeviceKey replacement{0x027901, 5, "PV0002"};
    table.put(old, entryAt("10.0.0.2", 0x027901));
    table.put(replacement, entryAt("10.0.0.2", 0x027901));
    EXPECT_EQ(table.find(old), nullptr);
    ASSERT_NE(table.find(replacement), nullptr);
    EXPECT_EQ(table.keyAt(address("10.0.0.2"), Eoj::fromCode(0x027901)), replacement);
}

// For a pinned entry, put keeps the stored address and returns false, but copies the get map found
// at the new address: 0xE7 is present and 0xE0, which was never listed, is absent.
TEST(DeviceTableTest, APinnedDeviceKeepsItsAddressButTakesItsMaps) {
    DeviceTable table;
    const DeviceKey key{0x028801, 5, ""};
    table.put(key, entryAt("10.0.0.3", 0x028801, true));
    DeviceEntry found = entryAt("10.0.0.7", 0x028801);
    found.getMap = orvvpp::echonet::PropertyMap({0x80, 0xE7});
    EXPECT_FALSE(table.put(key, found));
    const DeviceEntry* entry = table.find(key);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->address, address("10.0.0.3"));
    ASSERT_TRUE(entry->getMap.has_value());
    EXPECT_TRUE(entry->getMap->contains(0xE7));
    EXPECT_FALSE(entry->getMap->contains(0xE0));
}

}  // namespace
