// Unit tests of the Modbus measurement source: its settings, the register bytes of an answer and
// their decoding by type and word order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measure/ModbusSource.h"

namespace orvvpp::measure {
namespace {

// Parses a JSON text into an object; a parse error fails the test through the error-string check.
picojson::object json(const std::string& text) {
    picojson::value value;
    EXPECT_EQ(picojson::parse(value, text), "");
    return value.get<picojson::object>();
}

// One row: the register settings, the register bytes and the expected text.
struct ValueCase {
    std::string source;
    std::vector<uint8_t> registers;  // as the device sends them
    std::string value;
};

TEST(ModbusSource, TypesWordOrderAndScale) {
    // Examples: 0xFF38 is 65336 unsigned and -200 signed, which becomes -20 at scale 0.1. 0x04D2 =
    // 1234 gives 12.34 at scale 0.01. The words 0x0001, 0x0002 give 0x00010002 = 65538 high word
    // first, and low_first takes the same value from the swapped words.
    const ValueCase cases[] = {
        {R"({"type": "u16"})", {0xFF, 0x38}, "65336"},
        {R"({"type": "s16"})", {0xFF, 0x38}, "-200"},
        {R"({"type": "s16", "scale": 0.1})", {0xFF, 0x38}, "-20"},
        {R"({"type": "u16", "scale": 0.01})", {0x04, 0xD2}, "12.34"},
        {R"({"type": "u32"})", {0x00, 0x01, 0x00, 0x02}, "65538"},
        {R"({"type": "u32", "word_order": "low_first"})", {0x00, 0x02, 0x00, 0x01}, "65538"},
        {R"({"type": "s32"})", {0xFF, 0xFF, 0xFF, 0xFE}, "-2"},
        {R"({"type": "s32", "word_order": "low_first"})", {0xFF, 0xFE, 0xFF, 0xFF}, "-2"},
        {R"({"type": "f32"})", {0x43, 0x66, 0x19, 0x9A}, "230.1"},
        {R"({"type": "f32", "word_order": "low_first"})", {0x19, 0x9A, 0x43, 0x66}, "230.1"},
    };
    for (const ValueCase& c : cases) {
        std::string source = c.source;
        // Puts the required fields right after the opening brace, so each row only states type,
        // scale and word order. Without channel or register, fromJson refuses the settings.
        source.insert(1, R"("channel": 1, "address": 1, "register": 10, )");
        std::string error;
        const auto where = ModbusRegister::fromJson(json(source), error);
        ASSERT_TRUE(where.has_value()) << error;
        // An RTU answer: unit, function, byte count, registers, CRC (not read here).
        std::vector<uint8_t> answer;
        // Unit 1, function 3 and the byte count. These settings name no function, and an answer
        // with 3 is taken.
        for (const uint8_t byte : {uint8_t{1}, uint8_t{3}, static_cast<uint8_t>(c.registers.size())}) {
            answer.push_back(byte);
        }
        for (const uint8_t byte : c.registers) {
            answer.push_back(byte);
        }
        // Two zero bytes fill the CRC place, which registerBytes does not read. The false argument
        // below marks the answer as an RTU answer.
        answer.resize(answer.size() + 2, 0);
        const auto bytes = ModbusSource::registerBytes(*where, answer, false);
        ASSERT_TRUE(bytes.has_value()) << c.source;
        // The decoding comes from the register settings, so type, scale and word order all take
        // effect here.
        EXPECT_EQ(where->decoding().text(*bytes), c.value) << c.source;
    }
}

TEST(ModbusSource, AnAnswerThatIsNotTheReadGivesNothing) {
    std::string error;
    // Function 4 is asked for, and a u32 needs four register bytes.
    const auto where = ModbusRegister::fromJson(json(R"({"channel": 3, "address": 1, "register": 0, "type": "u32",
                                                         "function": 4})"), error);
    ASSERT_TRUE(where.has_value());
    // TCP: MBAP header, function, byte count, registers.
    const std::vector<uint8_t> good = {0, 1, 0, 0, 0, 7, 1, 4, 4, 0, 0, 0, 9};
    EXPECT_EQ(ModbusSource::registerBytes(*where, good, true), (std::vector<uint8_t>{0, 0, 0, 9}));
    // Each answer differs from the read in one way: exception function 0x84, a byte count of 2 for
    // a four-byte type, or function 3 instead of 4.
    for (const std::vector<uint8_t>& answer : std::vector<std::vector<uint8_t>>{
             {0, 1, 0, 0, 0, 3, 1, 0x84, 2},           // an exception
             {0, 1, 0, 0, 0, 5, 1, 4, 2, 0, 9},        // fewer registers than asked
             {0, 1, 0, 0, 0, 7, 1, 3, 4, 0, 0, 0, 9},  // another function
         }) {
        EXPECT_FALSE(ModbusSource::registerBytes(*where, answer, true).has_value());
    }
}

TEST(ModbusSource, SettingsThatCannotBeTaken) {
    // Each text breaks one rule: no channel, no register, function 6, a register above 65535, type
    // u64, an unknown word order, or a zero scale.
    for (const std::string text : {R"({"address": 1, "register": 0})", R"({"channel": 1, "address": 1})",
                                   R"({"channel": 1, "address": 1, "register": 0, "function": 6})",
                                   R"({"channel": 1, "address": 1, "register": 70000})",
                                   R"({"channel": 1, "address": 1, "register": 0, "type": "u64"})",
                                   R"({"channel": 1, "address": 1, "register": 0, "word_order": "swapped"})",
                                   R"({"channel": 1, "address": 1, "register": 0, "scale": 0})"}) {
        std::string error;
        EXPECT_FALSE(ModbusRegister::fromJson(json(text), error).has_value()) << text;
        // Each refusal must also fill in the error text.
        EXPECT_FALSE(error.empty());
    }
}

TEST(Decoding, AFloatThatIsNoNumberIsNoValue) {
    // A four-byte float decoding with the other fields left at their defaults.
    Decoding d;
    d.bytes = 4;
    d.isFloat = true;
    // Neither bit pattern gives text; for them the decoder returns no value instead of a string.
    EXPECT_FALSE(d.text({0x7F, 0xC0, 0x00, 0x00}).has_value());
    EXPECT_FALSE(d.text({0x7F, 0x80, 0x00, 0x00}).has_value());
}

}  // namespace
}  // namespace orvvpp::measure
