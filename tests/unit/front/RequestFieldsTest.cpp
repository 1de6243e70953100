// Typed fields of a request: hex and number rules, and the first refusal kept with its field.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "front/RefusalCode.h"
#include "front/RequestFields.h"

namespace {

using orvvpp::front::Request;
using orvvpp::front::RequestFields;
using Bytes = std::vector<std::uint8_t>;

// One table row: the field text, the byte count hex() must find, whether it passes, and the bytes
// it should give.
struct HexCase {
    const char* text;
    std::size_t bytes;  // 0: any length
    bool ok;
    Bytes expected;
};

class HexFields : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexFields, FollowTheRule) {
    const HexCase& c = GetParam();
    Request request;
    // Every row is stored under "classcode", so a failing row must name that field in its refusal.
    request.data["classcode"] = c.text;
    RequestFields fields(request);
    Bytes out;
    // hex() must report the same result that ok() then keeps for the whole set of fields.
    EXPECT_EQ(fields.hex("classcode", c.bytes, out), c.ok) << c.text;
    EXPECT_EQ(fields.ok(), c.ok);
    if (c.ok) {
        EXPECT_EQ(out, c.expected);
    } else {
        EXPECT_EQ(fields.refusal().code, orvvpp::front::code::BAD_FIELD);
        EXPECT_EQ(fields.refusal().field, "classcode");
    }
}

// The rows show that the 0x or 0X prefix is optional and digits may be upper or lower case. With
// byte count 0, any nonzero even number of digits passes: "0x313" has three digits and fails,
// while "0x313233" gives three bytes.
INSTANTIATE_TEST_SUITE_P(Table, HexFields,
                         ::testing::Values(HexCase{"0x027901", 3, true, {0x02, 0x79, 0x01}},
                                           HexCase{"027901", 3, true, {0x02, 0x79, 0x01}},
                                           HexCase{"0XaBcD01", 3, true, {0xAB, 0xCD, 0x01}},
                                           HexCase{"0x0279", 3, false, {}},       // too short
                                           HexCase{"0x02790101", 3, false, {}},   // too long
                                           HexCase{"0x02790", 3, false, {}},      // odd digits
                                           HexCase{"0x0279g1", 3, false, {}},     // not hex
                                           HexCase{"0x", 0, false, {}},           // nothing
                                           HexCase{"0x E0", 0, false, {}},        // a space inside
                                           HexCase{"0x313233", 0, true, {0x31, 0x32, 0x33}},
                                           HexCase{"0x313", 0, false, {}}));      // odd length value

// An empty value counts as missing, just like an absent key.
TEST(RequestFields, MissingAndEmptyAreMissing) {
    Request request;
    request.data["epc"] = "";
    RequestFields fields(request);
    std::string text;
    EXPECT_FALSE(fields.text("serial", text));
    Bytes out;
    EXPECT_FALSE(fields.hex("epc", 1, out));
    // The first refusal is the one answered.
    EXPECT_EQ(fields.refusal().code, orvvpp::front::code::MISSING_FIELD);
    EXPECT_EQ(fields.refusal().field, "serial");
}

// 3 lies within 1..8. 300 is above 247 and -1 is below 0. Only the first failing field, "address",
// becomes the refusal.
TEST(RequestFields, NumbersWithinTheirRange) {
    Request request;
    request.data["channel"] = "3";
    request.data["address"] = "300";
    request.data["unit"] = "-1";
    RequestFields fields(request);
    long value = 0;
    EXPECT_TRUE(fields.number("channel", 1, 8, value));
    EXPECT_EQ(value, 3);
    EXPECT_FALSE(fields.number("address", 0, 247, value));
    EXPECT_FALSE(fields.number("unit", 0, 247, value));
    EXPECT_EQ(fields.refusal().field, "address");
}

TEST(RequestFields, EncodesUpperCaseWithPrefix) {
    // 0xfe is written "FE". An empty input gives the bare prefix.
    EXPECT_EQ(RequestFields::encodeHex({0x0B, 0xB8, 0xfe}), "0x0BB8FE");
    EXPECT_EQ(RequestFields::encodeHex({}), "0x");
}

}  // namespace
