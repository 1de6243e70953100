// The Modbus ports of the logger's channels and the service's bounds (any thread; plain values,
// filled by the application from the system settings file and logger.conf).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace orvvpp::modbus {

struct SerialPort {
    std::string device;
    int baudRate = 9600;
    char parity = 'N';  // N, E or O
    int dataBits = 8;
    int stopBits = 1;
};

struct TcpPort {
    std::string host;
    int port = 502;
};

// One channel of the system settings file with the port that logger.conf gives it.
struct ChannelPort {
    int channel = 0;
    bool tcp = false;
    SerialPort serial;
    TcpPort server;
    // The line that serves it: channels on one device path or one server share one line.
    std::string lineName() const;
};

struct ModbusSettings {
    std::map<int, ChannelPort> channels;
    std::chrono::milliseconds responseTimeout{1000};
    // Bounds of each line's queue: requests and frame bytes waiting.
    std::size_t queueMax = 64;
    std::size_t queueBytes = 64 * 1024;
    // Back-off of a TCP server that cannot be reached: first wait, then doubled up to the top.
    std::chrono::milliseconds reconnectMin{500};
    std::chrono::milliseconds reconnectMax{30000};
};

}  // namespace orvvpp::modbus
