// Builds the map of the logger's channels to their Modbus ports (any thread; stateless).
#pragma once

#include <map>
#include <string>
#include <vector>

#include <picojson.h>

#include "data/SystemChannels.h"
#include "modbus/ModbusSettings.h"

namespace orvvpp::modbus {

// Builds the channel → port map: the system settings file's channels (their kind and baud
// rate) with the "ports" object of logger.conf's modbus section, keyed by channel number:
//   {"1": {"device": "/dev/ttyUSB0", "parity": "E", "data_bits": 8, "stop_bits": 1},
//    "3": {"host": "192.0.2.10", "port": 502}}
// Each problem found is one line of `problems` (for --check-config and the log); a channel
// with a problem gets no port.
class ModbusPortMap {
public:
    static std::map<int, ChannelPort> build(const std::vector<data::SystemChannel>& channels,
                                            const picojson::object& ports, std::vector<std::string>& problems);
    // True for a serial baud rate that the line can be set to.
    static bool isLineBaudRate(int baudRate);
};

}  // namespace orvvpp::modbus
