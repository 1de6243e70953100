// The frame parser against a table of datagrams, well-formed and malformed, and the builder.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "echonet/Frame.h"

namespace {

using orvvpp::echonet::Frame;
using orvvpp::echonet::ParseError;

// Two hex digits per byte; an odd last digit is ignored and "" gives no bytes.
std::vector<uint8_t> bytes(const std::string& hex) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

struct ParseCase {
    const char* name;
    std::string hex;
    ParseError error;
    // Expected list sizes; they stay 0 for every error case, since a failed parse adds nothing to
    // the fresh frame.
    std::size_t properties;     // when parsed
    std::size_t getProperties;  // when parsed
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Header: EHD 1081, TID 0001, SEOJ 05FF01, DEOJ 027901, then ESV and OPC.
const std::string HEAD = "1081" "0001" "05FF01" "027901";

// HEAD is 10 bytes, and with ESV and OPC a frame needs 12, so ElevenBytes is TooShort. In
// PdcPastEnd, PDC 04 asks for four bytes where two remain; PdcMaxPastEnd gives PDC FF 255 bytes
// but only 254 follow. Format2Ignored has just 7 bytes yet reports Format2, not TooShort. For 6E,
// the Set list comes first and is followed by its own Get count and list.
const std::vector<ParseCase> kParseCases = {
    {"GetOneProperty", HEAD + "62" "01" "E000", ParseError::None, 1, 0},
    {"GetResWithValue", HEAD + "72" "01" "E0020BB8", ParseError::None, 1, 0},
    {"OpcZero", HEAD + "62" "00", ParseError::None, 0, 0},
    {"TwoProperties", HEAD + "72" "02" "8001308A03000005", ParseError::None, 2, 0},
    {"SetGetBothLists", HEAD + "6E" "01" "800130" "01" "E000", ParseError::None, 1, 1},
    {"SetGetEmptyLists", HEAD + "6E" "00" "00", ParseError::None, 0, 0},
    {"TrailingBytesIgnored", HEAD + "72" "01" "800130" "FFFF", ParseError::None, 1, 0},
    {"Empty", "", ParseError::TooShort, 0, 0},
    {"ElevenBytes", HEAD + "62", ParseError::TooShort, 0, 0},
    {"WrongEhd1", "1181" "0001" "05FF01" "027901" "62" "00", ParseError::NotEchonet, 0, 0},
    {"WrongEhd2", "1080" "0001" "05FF01" "027901" "62" "00", ParseError::NotEchonet, 0, 0},
    {"Format2Ignored", "1082" "0001" "AABBCC", ParseError::Format2, 0, 0},
    {"OpcBeyondData", HEAD + "62" "02" "E000", ParseError::Truncated, 0, 0},
    {"PdcPastEnd", HEAD + "72" "01" "E0040BB8", ParseError::Truncated, 0, 0},
    {"PdcMissing", HEAD + "72" "01" "E0", ParseError::Truncated, 0, 0},
    {"Opc255WithOneProperty", HEAD + "72" "FF" "E0020BB8", ParseError::Truncated, 0, 0},
    {"SetGetWithoutGetCount", HEAD + "6E" "01" "800130", ParseError::Truncated, 0, 0},
    {"SetGetGetListShort", HEAD + "6E" "00" "02" "E000", ParseError::Truncated, 0, 0},
    {"PdcMaxPastEnd", HEAD + "72" "01" "E0FF" + std::string(254 * 2, 'A'), ParseError::Truncated, 0, 0},
};

class FrameParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(FrameParseTest, ParsesOrNamesTheFault) {
    const ParseCase& c = GetParam();
    const auto data = bytes(c.hex);
    Frame frame;
    ParseError error = ParseError::None;
    const bool parsed = Frame::parse(data.data(), data.size(), frame, error);
    EXPECT_EQ(parsed, c.error == ParseError::None);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(frame.properties.size(), c.properties);
    EXPECT_EQ(frame.getProperties.size(), c.getProperties);
}

// Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Cases, FrameParseTest, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// The objects are swapped compared with HEAD. A property with PDC 00 is found with an empty EDT,
// while an absent EPC gives nullptr.
TEST(FrameTest, FieldsOfAGetRes) {
    const auto data = bytes("1081" "1234" "027901" "05FF01" "72" "02" "E0020BB8" "8000");
    Frame frame;
    ParseError error = ParseError::None;
    ASSERT_TRUE(Frame::parse(data.data(), data.size(), frame, error));
    EXPECT_EQ(frame.tid, 0x1234);
    EXPECT_EQ(frame.seoj.code(), 0x027901u);
    EXPECT_EQ(frame.deoj.code(), 0x05FF01u);
    EXPECT_EQ(frame.esv, 0x72);
    ASSERT_NE(frame.find(0xE0), nullptr);
    EXPECT_EQ(frame.find(0xE0)->edt, (std::vector<uint8_t>{0x0B, 0xB8}));
    ASSERT_NE(frame.find(0x80), nullptr);
    EXPECT_TRUE(frame.find(0x80)->edt.empty());
    EXPECT_EQ(frame.find(0x81), nullptr);
}

// OPC 255 with 255 three-byte properties: 12 + 765 = 777 bytes, all read.
TEST(FrameTest, Opc255PropertiesAllRead) {
    std::string hex = HEAD + "72" "FF";
    for (int i = 0; i < 255; ++i) {
        hex += "E001AA";
    }
    const auto data = bytes(hex);
    Frame frame;
    ParseError error = ParseError::None;
    ASSERT_TRUE(Frame::parse(data.data(), data.size(), frame, error));
    EXPECT_EQ(frame.properties.size(), 255u);
}

// The expected hex is 1081, TID BEEF, both objects, 6E, Set list 01 DA 01 42, then Get list 02
// E400 E200. Parsing it and encoding again gives the same bytes.
TEST(FrameTest, EncodeThenParseGivesTheSameFrame) {
    Frame frame;
    frame.tid = 0xBEEF;
    frame.seoj = orvvpp::echonet::Eoj::fromCode(0x05FF01);
    frame.deoj = orvvpp::echonet::Eoj::fromCode(0x027D01);
    frame.esv = orvvpp::echonet::SETGET;
    frame.properties = {{0xDA, {0x42}}};
    frame.getProperties = {{0xE4, {}}, {0xE2, {}}};
    const auto data = frame.encode();
    EXPECT_EQ(orvvpp::echonet::hexUpper(data), "1081BEEF05FF01027D016E01DA014202E400E200");
    Frame back;
    ParseError error = ParseError::None;
    ASSERT_TRUE(Frame::parse(data.data(), data.size(), back, error));
    EXPECT_EQ(back.encode(), data);
}

// 256 EDT bytes overflow the one-byte PDC and 256 properties overflow OPC; either way encode
// returns no bytes.
TEST(FrameTest, EncodeRefusesWhatOneByteCannotCount) {
    Frame frame;
    frame.esv = orvvpp::echonet::SETC;
    frame.properties = {{0xE0, std::vector<uint8_t>(256, 1)}};
    EXPECT_TRUE(frame.encode().empty());
    frame.properties = std::vector<orvvpp::echonet::Property>(256);
    EXPECT_TRUE(frame.encode().empty());
}

}  // namespace
