// Unit tests of the channel → port map from the system settings file and logger.conf.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/SystemChannels.h"
#include "modbus/ModbusLink.h"
#include "modbus/ModbusPortCheck.h"
#include "modbus/ModbusPortMap.h"

namespace orvvpp::modbus {
namespace {

// Parses the ports settings text, whose object keys are channel numbers.
picojson::object ports(const std::string& json) {
    picojson::value value;
    const std::string error = picojson::parse(value, json);
    EXPECT_TRUE(error.empty()) << error;
    return value.get<picojson::object>();
}

// Builds a channel with a baud rate; isTcpBaudRate decides from that text whether it is a TCP
// channel, as it does for 255 and 254 below.
data::SystemChannel channel(const std::string& no, const std::string& baud) {
    data::SystemChannel c;
    c.no = no;
    c.hasBaudRate = true;
    c.baudRate = baud;
    c.tcp = data::SystemChannels::isTcpBaudRate(baud);
    return c;
}

TEST(ModbusPortMap, SerialAndTcpPortsWithTheirDefaults) {
    // Channel 1 is serial with a device; channels 3 and 4 are TCP with a host, and 4 also has a
    // port.
    std::vector<std::string> problems;
    const auto map = ModbusPortMap::build({channel("1", "19200"), channel("3", "255"), channel("4", "254")},
                                          ports(R"({"1": {"device": "/dev/ttyUSB0"},
                                                    "3": {"host": "192.0.2.10"},
                                                    "4": {"host": "localhost", "port": 1502}})"),
                                          problems);
    EXPECT_TRUE(problems.empty());
    ASSERT_EQ(map.size(), 3u);
    const SerialPort& serial = map.at(1).serial;
    EXPECT_FALSE(map.at(1).tcp);
    EXPECT_EQ(serial.device, "/dev/ttyUSB0");
    EXPECT_EQ(serial.baudRate, 19200);
    // The serial line takes its rate from the channel's baud rate. With no more settings it gets
    // parity N, 8 data bits and 1 stop bit.
    EXPECT_EQ((std::string{serial.parity} + std::to_string(serial.dataBits) + std::to_string(serial.stopBits)), "N81");
    EXPECT_TRUE(map.at(3).tcp);
    // A TCP port that is not set is 502.
    EXPECT_EQ(map.at(3).server.port, 502);
    // The lineName of a TCP channel is host:port.
    EXPECT_EQ(map.at(4).lineName(), "localhost:1502");
}

// One row: the channels from the system settings, the ports text and the single problem expected.
struct ProblemCase {
    std::vector<data::SystemChannel> channels;
    std::string ports;
    std::string problem;
};

TEST(ModbusPortMap, EachProblemNamesItsChannel) {
    // The rows cover a channel with no port and a baud rate that no serial line takes, including
    // an empty one. They also cover a serial channel given a host, a TCP channel given a device,
    // and a bad parity, stop-bit count or TCP port. The last rows give a channel number outside 0
    // to 99, a port for no channel, and one device used at 9600 and at 19200 baud.
    const std::vector<ProblemCase> cases = {
        {{channel("1", "9600")}, R"({})", "channel 1: no port in the \"modbus\" \"ports\" settings"},
        {{channel("1", "12345")}, R"({"1": {"device": "/dev/ttyS0"}})",
         "channel 1: baud rate \"12345\" is none that a serial line can take"},
        {{channel("1", "")}, R"({"1": {"device": "/dev/ttyS0"}})",
         "channel 1: baud rate \"\" is none that a serial line can take"},
        {{channel("1", "9600")}, R"({"1": {"host": "a"}})",
         "channel 1: a serial channel needs \"device\", the path of its serial port"},
        {{channel("2", "255")}, R"({"2": {"device": "/dev/ttyS0"}})",
         "channel 2: a TCP channel needs \"host\", the name or address of its server"},
        {{channel("1", "9600")}, R"({"1": {"device": "/dev/ttyS0", "parity": "X"}})",
         "channel 1: \"parity\" must be \"N\", \"E\" or \"O\""},
        {{channel("1", "9600")}, R"({"1": {"device": "/dev/ttyS0", "stop_bits": 3}})",
         "channel 1: \"stop_bits\" must be a whole number from 1 to 2"},
        {{channel("2", "255")}, R"({"2": {"host": "a", "port": 70000}})",
         "channel 2: \"port\" must be a whole number from 1 to 65535"},
        {{channel("x", "255")}, R"({})", "channel x: the channel number is no number from 0 to 99"},
        {{}, R"({"7": {"host": "a"}})", "port \"7\": no such channel in the system settings file"},
        {{channel("1", "9600"), channel("2", "19200")},
         R"({"1": {"device": "/dev/ttyS0"}, "2": {"device": "/dev/ttyS0"}})",
         "channel 2: port /dev/ttyS0 is set otherwise for channel 1"},
    };
    for (const ProblemCase& c : cases) {
        std::vector<std::string> problems;
        const auto map = ModbusPortMap::build(c.channels, ports(c.ports), problems);
        // Every row gives exactly one problem. In the two-channel row, the size limit below means
        // the refused channel is not added.
        ASSERT_EQ(problems.size(), 1u) << c.problem;
        EXPECT_EQ(problems[0], c.problem);
        EXPECT_LE(map.size(), 1u);
    }
}

// The same device at the same baud rate is no conflict, so both channels get the same line.
TEST(ModbusPortMap, TwoChannelsOnOnePortShareItsLine) {
    std::vector<std::string> problems;
    const auto map = ModbusPortMap::build({channel("1", "9600"), channel("2", "9600")},
                                          ports(R"({"1": {"device": "/dev/ttyS0"}, "2": {"device": "/dev/ttyS0"}})"),
                                          problems);
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(map.at(1).lineName(), map.at(2).lineName());
}

// The counts are microseconds: 3.5 characters at 9600 baud is 3.5 × 10 / 9600 s = 3645.8 µs, given
// as 3646.
TEST(ModbusLink, TheSilentIntervalIsThreeAndAHalfCharacters) {
    SerialPort serial;
    serial.baudRate = 9600;
    EXPECT_EQ(ModbusLink::silentInterval(serial).count(), 3646);  // 10 bits a character
    serial.parity = 'E';
    // Even parity adds a bit: 3.5 × 11 / 9600 s = 4010.4 µs, expected as 4011, so the value is
    // rounded up, not to the nearest.
    EXPECT_EQ(ModbusLink::silentInterval(serial).count(), 4011);
    serial.baudRate = 115200;
    // At 115200 baud the same formula gives 303.8 µs, yet the expected count is 1750.
    EXPECT_EQ(ModbusLink::silentInterval(serial).count(), 1750);
}

TEST(ModbusPortCheck, APortThatIsNotThereOrNoTerminal) {
    SerialPort serial;
    serial.device = "/nonexistent/ttyUSB9";
    // checkSerial returns a message that starts with the device path; an empty string means it
    // found no problem.
    EXPECT_EQ(ModbusPortCheck::checkSerial(serial), "/nonexistent/ttyUSB9: no such port");
    serial.device = "/dev/null";
    // /dev/null exists but is not a terminal; only the start of the message is fixed.
    EXPECT_EQ(ModbusPortCheck::checkSerial(serial).rfind("/dev/null: is no serial port", 0), 0u);
    serial.device = "/dev/ptmx";  // a terminal: takes every rate that termios has
    EXPECT_EQ(ModbusPortCheck::checkSerial(serial), "");
}

}  // namespace
}  // namespace orvvpp::modbus
