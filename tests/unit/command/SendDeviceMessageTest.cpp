// The send-device command: frame trimming, the target and frame check it sends, its reply.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "LoggerCommandFixture.h"
#include "command/SendDeviceMessage.h"

namespace {

using orvvpp::command::SendDeviceMessage;
using namespace vppcmd_test;

// One row of the trim tables: the frame text as the logger gives it, whether the channel counts as
// TCP, and the text the trim must return.
struct TrimCase {
    std::string name;
    std::string frame;
    bool tcp;
    std::string expected;
};

// gtest prints a parameter with this in failure messages, so a failing row shows only its name
// instead of a byte dump of the whole struct.
void PrintTo(const TrimCase& c, std::ostream* out) { *out << c.name; }

// Name generator for the instantiations, so each test reads e.g. Frames/TrimRequest.CrcDropped/
// and the name must stay a valid identifier (letters and digits only).
std::string caseName(const ::testing::TestParamInfo<TrimCase>& info) { return info.param.name; }

class TrimRequest : public ::testing::TestWithParam<TrimCase> {};

// The request trim drops the first 4 characters (two of channel, two of address); without TCP it
// also drops the last 4 (the CRC), with TCP it keeps the end.
TEST_P(TrimRequest, KeepsThePlainFrame) {
    const TrimCase& c = GetParam();
    EXPECT_EQ(SendDeviceMessage::trimRequestFrame(c.frame, c.tcp), c.expected);
}

// Worked lengths: "031701030000A00" has 15 characters, so the CRC case keeps substr(4, 15 - 8 = 7)
// = "0103000" and the TCP case keeps substr(4) = "01030000A00"; with fewer than 8 characters the
// CRC case has nothing left, e.g. "0317010" gives "" while TCP gives "010".
INSTANTIATE_TEST_SUITE_P(
    Frames, TrimRequest,
    ::testing::Values(
        TrimCase{"CrcDropped", "03170103000A0001A408", false, "0103000A0001"},
        TrimCase{"TcpKeepsTheEnd", "0317000100000006010300" "0A0001", true, "000100000006010300" "0A0001"},
        // Too short for the positions cut: kept as far as it goes.
        TrimCase{"EmptyCrc", "", false, ""},
        TrimCase{"EmptyTcp", "", true, ""},
        TrimCase{"ThreeCharsCrc", "031", false, ""},
        TrimCase{"ThreeCharsTcp", "031", true, ""},
        TrimCase{"SevenCharsCrc", "0317010", false, ""},
        TrimCase{"SevenCharsTcp", "0317010", true, "010"},
        TrimCase{"EightCharsCrc", "03170103", false, ""},
        TrimCase{"OddLengthCrc", "031701030", false, "0"},
        TrimCase{"FifteenCharsCrc", "031701030000A00", false, "0103000"},
        TrimCase{"FifteenCharsTcp", "031701030000A00", true, "01030000A00"}),
    caseName);

// The response trim keeps only the answer's own length, measured from the function code and byte
// count it finds, and leaves text it cannot measure as it is.
class TrimResponse : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimResponse, CutsToTheLengthOfTheAnswer) {
    const TrimCase& c = GetParam();
    EXPECT_EQ(SendDeviceMessage::trimResponseFrame(c.frame, c.tcp), c.expected);
}

// Worked TCP read: after the 6 prefix characters, header 14 + function 2 + count 2 + 2 data bytes
// (4 characters) = 22 characters kept, so "FFFF" falls away; for writes (06, 10) the count is
// replaced by 4 fixed bytes, 14 + 2 + 8 = 24; in RTU "0103ZZ0064" the count ZZ reads as 0, so only
// address, function and count survive, giving "0103ZZ".
INSTANTIATE_TEST_SUITE_P(
    Frames, TrimResponse,
    ::testing::Values(
        // Modbus TCP: 6 prefix characters, the 7-byte header, then function code and count.
        TrimCase{"TcpRead", "031700" "000100000005010302AABB" "FFFF", true, "000100000005010302AABB"},
        TrimCase{"TcpReadInput", "031700" "000100000005010402AABB" "FFFF", true, "000100000005010402AABB"},
        TrimCase{"TcpWriteSingle", "031700" "000100000006010600" "0A0001" "FFFF", true, "000100000006010600" "0A0001"},
        TrimCase{"TcpWriteMultiple", "031700" "000100000006011000" "0A0002" "FF", true, "000100000006011000" "0A0002"},
        TrimCase{"TcpExceptionKeepsTheRest", "031700" "000100000003018302", true, "000100000003018302"},
        // Modbus RTU: function code at 8-9 of the untrimmed text, count at 10-11.
        TrimCase{"CrcRead", "AAAAAA0103020064B9AF", false, "0103020064"},
        TrimCase{"CrcWriteSingle", "031700" "0106000A0001" "6809", false, "0106000A0001"},
        TrimCase{"CrcWriteMultiple", "031700" "0110000A0002" "E1CA", false, "0110000A0002"},
        TrimCase{"CrcExceptionUnchanged", "031700" "018302C0F1", false, "031700" "018302C0F1"},
        // Too short for the positions read: kept as far as it goes.
        TrimCase{"EmptyCrc", "", false, ""},
        TrimCase{"EmptyTcp", "", true, ""},
        TrimCase{"ThreeCharsCrc", "031", false, "031"},
        TrimCase{"ThreeCharsTcp", "031", true, ""},
        TrimCase{"SevenCharsCrc", "0317000", false, "0317000"},
        TrimCase{"SevenCharsTcp", "0317000", true, "0"},
        TrimCase{"OddLengthHalfCodeCrc", "031700010", false, "031700010"},
        TrimCase{"CrcReadWithoutCount", "0317000103", false, "0103"},
        TrimCase{"CrcReadCountBeyondTheText", "0317000103FF00", false, "0103FF00"},
        TrimCase{"FifteenCharsTcp", "031700000100000", true, "000100000"},
        TrimCase{"TcpReadWithoutCount", "031700" "0001000000050103", true, "0001000000050103"},
        TrimCase{"TcpReadHalfCount", "031700" "00010000000501030", true, "00010000000501030"},
        // A count that does not parse counts as 0; parsing stops at the first other character.
        TrimCase{"CrcCountNotHex", "0317000103ZZ0064", false, "0103ZZ"},
        TrimCase{"CrcCountHalfHex", "03170001032Z00640000", false, "01032Z0064"},
        TrimCase{"TcpCountNotHex", "031700" "0001000000050103G1AABBCCDD", true, "0001000000050103G1"}),
    caseName);

// What the logger received for one element: data "1" (target) and "3" (frame check).
struct TargetCase {
    // Test name for the instantiation, given by the lambda below.
    std::string name;
    std::string command;  // the element's "command" member
    // Expected data "1": two digits of channel then two of address, where an absent value gives a
    // single "0", as "017" and "00" show.
    std::string target;
    // Expected data "3"; "None" appears only for channel 3, the one marked TCP in the table set by
    // the test.
    std::string frameCheck = "CRC";
};

// Keeps failure output to the row's name.
void PrintTo(const TargetCase& c, std::ostream* out) { *out << c.name; }

// Combines the logger-command fixture (captured request, log, scripted answers) with the parameter
// rows.
class SendDeviceTarget : public LoggerCommandTest, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(SendDeviceTarget, SendsTwoDigitChannelAndAddress) {
    const TargetCase& c = GetParam();
    // The logger's answer must be queued before execCommand, which sends the request and reads
    // this reply.
    answerWith({deviceResponse("SUCCESS")});
    // Channel "3" is TCP and "4" is not; channels missing from the table, such as 1, 5 or 123, get
    // "CRC" like channel 4.
    orvvpp::data::SettingData::getInstance()->setChannelTcpList({{"3", true}, {"4", false}});
    // The element is parsed here, in the constructor; "T" is the trace id.
    SendDeviceMessage command(
        elementOf(R"({"commandtype":"SendDeviceCommand","loggerid":"L","plantid":"P","command":)" + c.command + "}"),
        "T");

    EXPECT_EQ(command.execCommand(), 0);
    const RequestDocument request = sentRequest();
    // Data "2", the Modbus command, is not checked here, but the three items must be present even
    // with no modbuscmd given.
    ASSERT_EQ(request.items.size(), 3u);
    EXPECT_EQ(request.items[0], (RequestItem{"p", "1", c.target}));
    EXPECT_EQ(request.items[2], (RequestItem{"p", "3", c.frameCheck}));
    // The target is logged exactly once, however many elements set it.
    EXPECT_EQ(log.count("]  channel + address -> " + c.target), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Elements, SendDeviceTarget,
    ::testing::Values(
        TargetCase{"ChannelThreeAddressSeventeen", R"([{"channel":3,"address":17}])", "0317", "None"},
        TargetCase{"LastTwoDigits", R"([{"channel":123,"address":4}])", "2304"},
        TargetCase{"FractionDropped", R"([{"channel":5.9,"address":12}])", "0512"},
        TargetCase{"NonTcpChannelInTable", R"([{"channel":4,"address":1}])", "0401"},
        TargetCase{"LaterElementOverrides", R"([{"channel":1,"address":17},{"channel":3}])", "0317", "None"},
        TargetCase{"MissingChannel", R"([{"address":17}])", "017"},
        TargetCase{"MissingBoth", R"([{}])", "00"},
        TargetCase{"ChannelBeyondInt32IsAbsent", R"([{"channel":1e300,"address":17}])", "017"},
        TargetCase{"NegativeBeyondInt32IsAbsent", R"([{"channel":3},{"channel":-3e9,"address":17}])", "0317", "None"},
        TargetCase{"ChannelAsTextIgnored", R"([{"channel":"3","address":17}])", "017"},
        TargetCase{"NoCommand", "null", "00"}),
    [](const auto& info) { return info.param.name; });

// With no command member at all the request still carries target "00", an empty command and "CRC".
TEST_F(LoggerCommandTest, SendDeviceRequestHoldsThreeEntriesEvenWhenEmpty) {
    answerWith({deviceResponse("SUCCESS")});
    SendDeviceMessage command(elementOf(R"({"commandtype":"SendDeviceCommand"})"), "T");
    command.execCommand();

    const RequestDocument request = sentRequest();
    EXPECT_EQ(request.command, "SendDeviceCommand");
    const std::vector<RequestItem> expected = {{"p", "1", "00"}, {"p", "2", ""}, {"p", "3", "CRC"}};
    EXPECT_EQ(request.items, expected);
}

// The third array entry is the number 5, not an object: reading stops there, so the later address
// 17 is never seen.
TEST_F(LoggerCommandTest, SendDeviceStopsReadingAtAMalformedCommand) {
    answerWith({deviceResponse("SUCCESS")});
    ::testing::internal::CaptureStderr();
    SendDeviceMessage command(elementOf(R"({"commandtype":"SendDeviceCommand",)"
                                        R"("command":[{"channel":3,"modbuscmd":"0103"},5,{"address":17}]})"),
                              "T");
    // Parsing happens during construction, so the error text is written before execCommand is
    // called.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "JSON ERROR\n");
    EXPECT_EQ(logShape(log).back(), "W : [LoggerCommand.cpp]  Error : SendDeviceMessage : JSON analize error");

    EXPECT_EQ(command.execCommand(), 0);
    // Channel 3 and modbuscmd "0103" from the first element survive; the address stays absent,
    // giving target "030".
    const std::vector<RequestItem> expected = {{"p", "1", "030"}, {"p", "2", "0103"}, {"p", "3", "CRC"}};
    EXPECT_EQ(sentRequest().items, expected);
}

// The reply to a logger answer with the echo and the device response.
struct ReplyCase {
    // Row name, used only in test names and failure output.
    std::string name;
    // Whether channel 3 is TCP in the table, which selects how both frames are trimmed.
    bool tcpChannel;
    // The whole logger answer, built by deviceResponse with its status and data items.
    std::string response;
    // Output members that come before "stime" in the single values item, keys in alphabetical
    // order.
    std::string expectedItem;
};

// Keeps failure output to the row's name.
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class SendDeviceReply : public LoggerCommandTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(SendDeviceReply, ReportsThePlainFrames) {
    const ReplyCase& c = GetParam();
    // The reply is queued before the command runs, as execCommand reads it during the call.
    answerWith({c.response});
    orvvpp::data::SettingData::getInstance()->setChannelTcpList({{"3", c.tcpChannel}});
    SendDeviceMessage command(elementOf(R"({"commandtype":"SendDeviceCommand","type":"modbus","number":5,)"
                                        R"("command":[{"channel":3,"address":17,"modbuscmd":"0103000A0001"}]})"),
                              "T-9");
    // A fixed clock makes both "timestamp" and "stime" equal FIXED_TIMESTAMP.
    command.setTimeSource(fixedTime);
    ASSERT_EQ(command.execCommand(), 0);

    // trace_id echoes the constructor's "T-9"; number and type come from the element.
    EXPECT_EQ(command.getOutputData(), R"({"timestamp":")" + FIXED_TIMESTAMP + R"(","trace_id":"T-9","values":[{)" +
                                           c.expectedItem + R"("stime":")" + FIXED_TIMESTAMP +
                                           R"(","type":"modbus"}]})");
}

// Crc trace: request "03170103000A0001A408" loses 4 characters at each end to "0103000A0001";
// response "03170001030203E8B8FA" keeps 6 + function, count and 2 data bytes, "01030203E8"; a
// reply without data "1" gives requestdata "", and one built with false carries neither data
// member.
INSTANTIATE_TEST_SUITE_P(
    Responses, SendDeviceReply,
    ::testing::Values(
        ReplyCase{"Crc",
                  false,
                  deviceResponse("SUCCESS", {{"1", "03170103000A0001A408"}, {"2", "031700010302" "03E8" "B8FA"}}),
                  R"("number":5,"requestdata":"0103000A0001","responsedata":"01030203E8","status":"SUCCESS",)"},
        ReplyCase{"Tcp",
                  true,
                  deviceResponse("SUCCESS", {{"1", "0317000100000006010300" "0A0001"},
                                             {"2", "031700" "00010000000501030203E8"}}),
                  R"("number":5,"requestdata":"000100000006010300)"
                  R"(0A0001","responsedata":"00010000000501030203E8","status":"SUCCESS",)"},
        ReplyCase{"OnlyTheResponseGiven", false, deviceResponse("SUCCESS", {{"2", "AAAAAA0103020064B9AF"}}),
                  R"("number":5,"requestdata":"","responsedata":"0103020064","status":"SUCCESS",)"},
        ReplyCase{"NoResponseData", false, deviceResponse("DONE", {}, false), R"("number":5,"status":"DONE",)"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
