// The checks of --check-config on the Modbus ports themselves: a serial port that is there,
// that this user can open and that takes its baud rate (main thread, before the lines start).
#pragma once

#include <string>
#include <vector>

#include "modbus/ModbusSettings.h"

namespace orvvpp::modbus {

class ModbusPortCheck {
public:
    // One line per problem of a serial port; TCP servers are not contacted (their absence
    // at start is no fault of the settings: the line connects when they come).
    static std::vector<std::string> check(const std::map<int, ChannelPort>& channels);
    // The problem with one serial port; empty when there is none.
    static std::string checkSerial(const SerialPort& serial);
};

}  // namespace orvvpp::modbus
