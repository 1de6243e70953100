// Decoding of measured bytes: sign, width, scale and the text of the value.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "measure/Decoding.h"

namespace {

using orvvpp::measure::Decoding;

// One row: a decoding (signedness, width in bytes, scale), the input bytes and the expected text.
struct DecodeCase {
    const char* name;
    Decoding decoding;
    std::vector<uint8_t> data;
    const char* text;  // nullptr: no value
};

// Lets gtest print a failing row by its name instead of its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// Examples: 0x0BB8 is 3000, and times 0.001 it gives 3. 0xFD signed is -3, and times 0.1 it gives
// -0.3. FirstBytesOfLonger reads only the first two bytes, 0x000F = 15, giving 1.5. Input shorter
// than the width, empty input and a width of 3 give no value.
const std::vector<DecodeCase> kDecodeCases = {
    {"Unsigned2", {false, 2, 1.0}, {0x0B, 0xB8}, "3000"},
    {"Unsigned2KiloScale", {false, 2, 0.001}, {0x0B, 0xB8}, "3"},
    {"Unsigned4MilliKwh", {false, 4, 0.001}, {0x00, 0x01, 0xE2, 0x40}, "123.456"},
    {"Unsigned1Percent", {false, 1, 1.0}, {0x50}, "80"},
    {"Signed4Negative", {true, 4, 1.0}, {0xFF, 0xFF, 0xFE, 0x0C}, "-500"},
    {"Signed4Positive", {true, 4, 1.0}, {0x00, 0x00, 0x01, 0xF4}, "500"},
    {"Signed2Min", {true, 2, 1.0}, {0x80, 0x00}, "-32768"},
    {"Signed1Tenths", {true, 1, 0.1}, {0xFD}, "-0.3"},
    {"Unsigned4Max", {false, 4, 1.0}, {0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
    {"QuarterScale", {false, 1, 0.25}, {0x05}, "1.25"},
    {"ScaleUp", {false, 2, 10.0}, {0x00, 0x07}, "70"},
    {"FirstBytesOfLonger", {true, 2, 0.1}, {0x00, 0x0F, 0xFF, 0xF1}, "1.5"},
    {"TooShort", {false, 4, 1.0}, {0x00, 0x01}, nullptr},
    {"Empty", {false, 1, 1.0}, {}, nullptr},
    {"BadWidth", {false, 3, 1.0}, {0x00, 0x01, 0x02}, nullptr},
    {"NegativeZeroIsZero", {true, 1, 0.1}, {0x00}, "0"},
};

class DecodingTest : public testing::TestWithParam<DecodeCase> {};

// A null expected text means the decoder must give no value at all.
TEST_P(DecodingTest, GivesTheText) {
    const DecodeCase& c = GetParam();
    const auto text = c.decoding.text(c.data);
    if (c.text == nullptr) {
        EXPECT_FALSE(text.has_value());
    } else {
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, c.text);
    }
}

// Names each instance after its row.
INSTANTIATE_TEST_SUITE_P(Cases, DecodingTest, testing::ValuesIn(kDecodeCases),
                         [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

}  // namespace
