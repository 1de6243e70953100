// Unit tests of the Modbus frame checks, ADUs and answer texts.
#include <gtest/gtest.h>

#include <string>

#include "modbus/ModbusFrame.h"

namespace orvvpp::modbus {
namespace {

// Turns hex text into bytes for the fixtures; value() throws on a bad text, so a typo fails the
// test.
Bytes hex(const std::string& text) { return ModbusFrame::fromHex(text).value(); }

TEST(ModbusFrame, HexTextsThatAreNoFrameGiveNothing) {
    // An odd length, a non-hex digit, a 0x prefix or a space each make the text no frame.
    for (const std::string text : {"0", "010", "01G3", "0x0103", "01 03", "zz"}) {
        EXPECT_FALSE(ModbusFrame::fromHex(text).has_value()) << text;
    }
    // Digits in either case are read, and toHex writes upper case.
    EXPECT_EQ(ModbusFrame::fromHex("0aFf"), (Bytes{0x0A, 0xFF}));
    EXPECT_EQ(ModbusFrame::toHex(Bytes{0x0A, 0xFF, 0x00}), "0AFF00");
}

struct SizeCase {
    std::size_t size;
    bool tcp;
    bool fits;
};

TEST(ModbusFrame, OnlyFramesThatAnAduCarriesAreTaken) {
    // A plain frame of 2 to 254 bytes is taken on either kind of line; 0, 1 and 255 bytes are
    // refused.
    const SizeCase cases[] = {
        {0, false, false}, {1, false, false}, {2, false, true}, {254, false, true}, {255, false, false},
        {0, true, false},  {1, true, false},  {2, true, true},  {254, true, true},  {255, true, false},
    };
    for (const SizeCase& c : cases) {
        Bytes frame(c.size, 0x01);
        EXPECT_EQ(ModbusFrame::parse(frame, c.tcp).has_value(), c.fits) << c.size << (c.tcp ? " tcp" : " serial");
    }
}

TEST(ModbusFrame, ASerialLineRefusesTheReservedUnitsButTcpTakesThem) {
    // On a serial line, unit 0xF7 is taken while 0xF8 and 0xFF are refused; over TCP, 0xFF is
    // taken.
    EXPECT_TRUE(ModbusFrame::parse(hex("F70300000001"), false).has_value());
    EXPECT_FALSE(ModbusFrame::parse(hex("F80300000001"), false).has_value());
    EXPECT_FALSE(ModbusFrame::parse(hex("FF0300000001"), false).has_value());
    EXPECT_TRUE(ModbusFrame::parse(hex("FF0300000001"), true).has_value());
}

TEST(ModbusFrame, ATcpFrameWithItsOwnHeaderKeepsItsTransaction) {
    // Transaction 0x1234, protocol 0, then length 6, which counts unit 0x11 and the five PDU
    // bytes, so the bytes parse as a TCP header.
    const auto request = ModbusFrame::parse(hex("12340000000611030000000A"), true);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->transaction, 0x1234);
    EXPECT_EQ(request->unit, 0x11);
    EXPECT_EQ(ModbusFrame::toHex(request->pdu), "030000000A");
    // Rebuilding with the same transaction gives back the input bytes.
    EXPECT_EQ(ModbusFrame::toHex(ModbusFrame::tcpAdu(*request, 0x1234)), "12340000000611030000000A");
    // A length that does not match makes it a plain frame whose first byte is the unit.
    const auto plain = ModbusFrame::parse(hex("12340000000711030000000A"), true);
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->transaction.has_value());
    EXPECT_EQ(plain->unit, 0x12);
    // A header with a PDU longer than any ADU takes.
    Bytes tooLong = hex("000100000100" "01");
    tooLong.resize(7 + 255, 0x03);
    EXPECT_FALSE(ModbusFrame::parse(tooLong, true).has_value());
}

TEST(ModbusFrame, AdusAroundTheRequest) {
    const auto request = ModbusFrame::parse(hex("010300000002"), false).value();
    // The CRC of the read in the logger's README example, low byte first.
    EXPECT_EQ(ModbusFrame::toHex(ModbusFrame::rtuAdu(request)), "010300000002C40B");
    // tcpAdu puts transaction 1, protocol 0 and length 6 in front of the unit and PDU.
    EXPECT_EQ(ModbusFrame::toHex(ModbusFrame::tcpAdu(request, 1)), "000100000006010300000002");
    // On a serial frame the function is the byte after the unit; six TCP header bytes with nothing
    // after them give no function.
    EXPECT_EQ(ModbusFrame::functionOf(hex("0183"), false), 0x83);
    EXPECT_FALSE(ModbusFrame::functionOf(hex("000100000002"), true).has_value());
}

TEST(ModbusFrame, AnswerTextsCarryTheTargetAndAStatus) {
    // echoText is the target followed by the frame; answerText puts the status byte 00 between the
    // target and the frame.
    EXPECT_EQ(ModbusFrame::echoText("0317", hex("0103000A0001A408")), "03170103000A0001A408");
    EXPECT_EQ(ModbusFrame::answerText("0317", hex("01030203E8B8FA")), "03170001030203E8B8FA");
}

}  // namespace
}  // namespace orvvpp::modbus
