// The detail codes of the Modbus transaction ends (any thread).
#include "modbus/ModbusOutcome.h"

namespace orvvpp::modbus {

// Maps each result to its fixed detail code: Ok gives SUCCESS and every other enumerator its own
// MODBUS_ name, returned as a literal that lives for the whole program.
const char* ModbusOutcome::codeOf(ModbusResult result) {
    switch (result) {
    case ModbusResult::Ok: return "SUCCESS";
    case ModbusResult::Timeout: return "MODBUS_TIMEOUT";
    case ModbusResult::CrcError: return "MODBUS_CRC_ERROR";
    case ModbusResult::WrongUnit: return "MODBUS_WRONG_UNIT";
    case ModbusResult::BadAnswer: return "MODBUS_BAD_ANSWER";
    case ModbusResult::PortMissing: return "MODBUS_PORT_MISSING";
    case ModbusResult::Unreachable: return "MODBUS_UNREACHABLE";
    case ModbusResult::BadFrame: return "MODBUS_BAD_FRAME";
    case ModbusResult::NoChannel: return "MODBUS_NO_CHANNEL";
    case ModbusResult::Overloaded: return "MODBUS_OVERLOADED";
    case ModbusResult::Stopped: return "MODBUS_STOPPED";
    }
    // Reached only by a value outside the enumerators, which gets the Stopped code.
    return "MODBUS_STOPPED";
}

}  // namespace orvvpp::modbus
