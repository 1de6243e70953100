// The channel → port map from the system settings file and logger.conf (any thread; stateless).
#include "modbus/ModbusPortMap.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>

namespace orvvpp::modbus {

namespace {

// The rates that termios has a speed constant for; libmodbus falls back to 9600 for others.
constexpr std::array<int, 23> LINE_BAUD_RATES = {110,    300,    600,     1200,    2400,    4800,    9600,   19200,
                                                 38400,  57600,  115200,  230400,  460800,  500000,  576000, 921600,
                                                 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 4000000};
// Channel numbers run from 0 to 99; wholeNumber already refuses a sign, so only the top needs a
// check.
constexpr int MAX_CHANNEL = 99;

// A decimal integer text, whole; nothing for anything else.
bool wholeNumber(const std::string& text, long& value) {
    // At most nine digits, so strtol cannot overflow a long; an empty text is no number.
    if (text.empty() || text.size() > 9) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    // The whole text must be consumed, so "12a" fails, and a leading sign is refused, so "-3" and
    // "+3" fail although strtol reads them.
    return errno == 0 && end == text.c_str() + text.size() && text[0] != '-' && text[0] != '+';
}

bool integerField(const picojson::object& port, const std::string& key, int low, int high, int& target,
                  std::string& problem) {
    const auto it = port.find(key);
    // A missing key keeps the default already in target and is no problem.
    if (it == port.end()) {
        return true;
    }
    // A JSON number arrives as a double: for data_bits, 7 passes, 7.5 fails the whole-number test
    // and 9 fails the range 5 to 8.
    if (!it->second.is<double>() || it->second.get<double>() != static_cast<int>(it->second.get<double>()) ||
        it->second.get<double>() < low || it->second.get<double>() > high) {
        problem = "\"" + key + "\" must be a whole number from " + std::to_string(low) + " to " + std::to_string(high);
        return false;
    }
    target = static_cast<int>(it->second.get<double>());
    return true;
}

bool serialPort(const picojson::object& port, SerialPort& serial, std::string& problem) {
    const auto device = port.find("device");
    if (device == port.end() || !device->second.is<std::string>() || device->second.get<std::string>().empty()) {
        problem = "a serial channel needs \"device\", the path of its serial port";
        return false;
    }
    serial.device = device->second.get<std::string>();
    const auto parity = port.find("parity");
    if (parity != port.end()) {
        // A parity that is not a string becomes empty text and fails the test below; text[0] is
        // safe after it, since text is then one of the three letters.
        const std::string text = parity->second.is<std::string>() ? parity->second.get<std::string>() : std::string();
        if (text != "N" && text != "E" && text != "O") {
            problem = "\"parity\" must be \"N\", \"E\" or \"O\"";
            return false;
        }
        serial.parity = text[0];
    }
    return integerField(port, "data_bits", 5, 8, serial.dataBits, problem) &&
           integerField(port, "stop_bits", 1, 2, serial.stopBits, problem);
}

bool tcpPort(const picojson::object& port, TcpPort& server, std::string& problem) {
    const auto host = port.find("host");
    if (host == port.end() || !host->second.is<std::string>() || host->second.get<std::string>().empty()) {
        problem = "a TCP channel needs \"host\", the name or address of its server";
        return false;
    }
    server.host = host->second.get<std::string>();
    // Beyond the host only the port number is checked, and a missing one keeps 502.
    return integerField(port, "port", 1, 65535, server.port, problem);
}

// Channels on one serial port share its line, so they must agree on how it is set.
void sameLineSameSettings(std::map<int, ChannelPort>& map, std::vector<std::string>& problems) {
    // map is ordered by channel number, so the first channel seen on each line name is the lowest,
    // and the others are compared with it.
    std::map<std::string, const ChannelPort*> first;
    for (auto it = map.begin(); it != map.end();) {
        const ChannelPort& port = it->second;
        // emplace keeps the earlier entry when the name is taken, so seen points at the first
        // channel and fresh is false for each later one.
        const auto [seen, fresh] = first.emplace(port.lineName(), &port);
        const SerialPort& a = seen->second->serial;
        const SerialPort& b = port.serial;
        if (!fresh && !port.tcp &&
            (a.baudRate != b.baudRate || a.parity != b.parity || a.dataBits != b.dataBits || a.stopBits != b.stopBits)) {
            problems.push_back("channel " + std::to_string(port.channel) + ": port " + port.lineName() +
                               " is set otherwise for channel " + std::to_string(seen->second->channel));
            // Only a later channel is erased, never one that first points at, so its pointers stay
            // valid. Example: channels 1 and 4 on one device at 9600 and 19200 baud keep channel 1
            // and report channel 4.
            it = map.erase(it);
            continue;
        }
        ++it;
    }
}

}  // namespace

bool ModbusPortMap::isLineBaudRate(int baudRate) {
    return std::find(LINE_BAUD_RATES.begin(), LINE_BAUD_RATES.end(), baudRate) != LINE_BAUD_RATES.end();
}

std::map<int, ChannelPort> ModbusPortMap::build(const std::vector<data::SystemChannel>& channels,
                                                const picojson::object& ports, std::vector<std::string>& problems) {
    std::map<int, ChannelPort> map;
    for (const data::SystemChannel& entry : channels) {
        long number = 0;
        const std::string name = "channel " + entry.no;
        // Text such as "x" or "-1", and any number above 99, gives a problem and no port.
        if (!wholeNumber(entry.no, number) || number > MAX_CHANNEL) {
            problems.push_back(name + ": the channel number is no number from 0 to 99");
            continue;
        }
        // The port is looked up by the number printed back as text, so "07" in the system file
        // finds the key "7".
        const auto port = ports.find(std::to_string(number));
        if (port == ports.end()) {
            problems.push_back(name + ": no port in the \"modbus\" \"ports\" settings");
            continue;
        }
        if (!port->second.is<picojson::object>()) {
            problems.push_back(name + ": its port must be a JSON object");
            continue;
        }
        ChannelPort channel;
        channel.channel = static_cast<int>(number);
        channel.tcp = entry.tcp;
        std::string problem;
        long baud = 0;
        // TCP channels skip the baud check and keep baud 0; a serial rate must be a whole number
        // and one of the termios rates.
        if (!entry.tcp && !(wholeNumber(entry.baudRate, baud) && isLineBaudRate(static_cast<int>(baud)))) {
            problems.push_back(name + ": baud rate \"" + entry.baudRate + "\" is none that a serial line can take");
            continue;
        }
        channel.serial.baudRate = static_cast<int>(baud);
        const picojson::object& fields = port->second.get<picojson::object>();
        if (!(entry.tcp ? tcpPort(fields, channel.server, problem) : serialPort(fields, channel.serial, problem))) {
            problems.push_back(name + ": " + problem);
            continue;
        }
        map[channel.channel] = channel;
    }
    // Runs once every channel is in the map, so each line is compared across all of its channels.
    sameLineSameSettings(map, problems);
    for (const auto& entry : ports) {
        // A named copy: a structured binding cannot be captured by a lambda in C++17.
        const std::string& key = entry.first;
        long number = 0;
        // A key is reported only when it neither names a built channel nor equals any channel text
        // of the system file, so a channel already reported above is not reported again.
        if (!wholeNumber(key, number) || map.count(static_cast<int>(number)) == 0) {
            const bool known = std::any_of(channels.begin(), channels.end(),
                                           [&](const data::SystemChannel& c) { return c.no == key; });
            if (!known) {
                problems.push_back("port \"" + key + "\": no such channel in the system settings file");
            }
        }
    }
    return map;
}

}  // namespace orvvpp::modbus
