// The Modbus ports of the logger's channels (any thread; plain values).
#include "modbus/ModbusSettings.h"

namespace orvvpp::modbus {

std::string ChannelPort::lineName() const {
    return tcp ? server.host + ":" + std::to_string(server.port) : serial.device;
}

}  // namespace orvvpp::modbus
