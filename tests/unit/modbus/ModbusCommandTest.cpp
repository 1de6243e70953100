// Unit tests of the SendDeviceCommand request's data and answer entries.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "modbus/ModbusCommand.h"
#include "modbus/ModbusFrame.h"

namespace orvvpp::modbus {
namespace {

using Kind = ModbusCommandRefusal::Kind;

// One row: the request data, whether its channel is TCP (nullopt: no such channel), and the
// expected refusal kind and field.
struct RefusalCase {
    ModbusCommand::Data data;
    std::optional<bool> channelIsTcp;
    Kind kind;
    std::string field;
};

TEST(ModbusCommand, EachRefusalNamesItsField) {
    // Field 1 is a four-digit target, field 2 an even-length hex frame, and field 3 is CRC on a
    // serial channel and None on TCP. Each row breaks one of these rules, and an empty field
    // counts as missing, not bad.
    const RefusalCase cases[] = {
        {{{"2", "010300000002"}, {"3", "CRC"}}, false, Kind::Missing, "1"},
        {{{"1", ""}, {"2", "010300000002"}, {"3", "CRC"}}, false, Kind::Missing, "1"},
        {{{"1", "317"}, {"2", "010300000002"}, {"3", "CRC"}}, false, Kind::Bad, "1"},
        {{{"1", "03a7"}, {"2", "010300000002"}, {"3", "CRC"}}, false, Kind::Bad, "1"},
        {{{"1", "0317"}, {"3", "CRC"}}, false, Kind::Missing, "2"},
        {{{"1", "0317"}, {"2", "01030000000"}, {"3", "CRC"}}, false, Kind::Bad, "2"},
        {{{"1", "0317"}, {"2", "0103000000GG"}, {"3", "CRC"}}, false, Kind::Bad, "2"},
        {{{"1", "0317"}, {"2", "010300000002"}}, false, Kind::Missing, "3"},
        {{{"1", "0317"}, {"2", "010300000002"}, {"3", "crc"}}, false, Kind::Bad, "3"},
        {{{"1", "0317"}, {"2", "010300000002"}, {"3", "None"}}, false, Kind::Bad, "3"},
        {{{"1", "0317"}, {"2", "010300000002"}, {"3", "CRC"}}, true, Kind::Bad, "3"},
        {{{"1", "0317"}, {"2", "010300000002"}, {"3", "CRC"}}, std::nullopt, Kind::NoChannel, "1"},
    };
    for (const RefusalCase& c : cases) {
        ModbusCommandRefusal refusal;
        EXPECT_FALSE(ModbusCommand::read(c.data, c.channelIsTcp, refusal).has_value());
        EXPECT_EQ(refusal.kind, c.kind) << c.field;
        EXPECT_EQ(refusal.field, c.field);
    }
}

TEST(ModbusCommand, ARequestForAChannelOfItsKind) {
    ModbusCommandRefusal refusal;
    // Target 0317 gives channel 3 and address 17; on a TCP channel, field 3 must be None.
    const auto request = ModbusCommand::read({{"1", "0317"}, {"2", "0103000a0001"}, {"3", "None"}}, true, refusal);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->channel, 3);
    EXPECT_EQ(request->address, 17);
    EXPECT_EQ(request->target, "0317");
    // The frame keeps its bytes, and toHex writes them in upper case.
    EXPECT_EQ(ModbusFrame::toHex(request->frame), "0103000A0001");
    EXPECT_EQ(ModbusCommand::channelOf({{"1", "1201"}}), 12);
    // A two-character target gives no channel.
    EXPECT_FALSE(ModbusCommand::channelOf({{"1", "12"}}).has_value());
}

TEST(ModbusCommand, TheEntriesHaveTheShapeTheDaemonCuts) {
    ModbusOutcome outcome;
    outcome.result = ModbusResult::Ok;
    outcome.request = ModbusFrame::fromHex("000100000006010300000002").value();
    outcome.response = ModbusFrame::fromHex("00010000000701030400E60032").value();
    // Entry 1 is the target followed by the request bytes. Entry 2 is the target, a status byte 00
    // for Ok, then the response bytes.
    const auto entries = ModbusCommand::entries("0317", outcome);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"1", "0317000100000006010300000002"}));
    EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"2", "03170000010000000701030400E60032"}));
}

}  // namespace
}  // namespace orvvpp::modbus
