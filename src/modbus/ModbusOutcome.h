// How one Modbus transaction ended, and the detail code each end has (any thread; plain values).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvvpp::modbus {

using Bytes = std::vector<std::uint8_t>;

enum class ModbusResult {
    Ok,           // the device answered (an exception response is an answer too)
    Timeout,      // no answer within the response time-out
    CrcError,     // an answer whose CRC does not hold
    WrongUnit,    // an answer from another unit than the one asked
    BadAnswer,    // an answer that belongs to another transaction or function
    PortMissing,  // the serial port is not there (unplugged) or cannot be opened
    Unreachable,  // the TCP server cannot be reached; tried again after a back-off
    BadFrame,     // the request is no frame that fits a Modbus ADU: never sent
    NoChannel,    // the channel has no port in the settings
    Overloaded,   // the line's queue is full
    Stopped,      // the service stops
};

// The end of a transaction. `request` is the ADU as it went on the line (with its CRC or its
// MBAP header), `response` the ADU that came back; both are empty when nothing was exchanged.
struct ModbusOutcome {
    ModbusResult result = ModbusResult::Stopped;
    Bytes request;
    Bytes response;
    // An answer whose function code has the exception bit: still the device's answer.
    bool exception = false;
    // The UPPER_SNAKE detail code of a failure (documented in the man page).
    static const char* codeOf(ModbusResult result);
};

// Called exactly once per transaction, from a Modbus thread, never inside transact().
using ModbusDone = std::function<void(ModbusOutcome)>;

}  // namespace orvvpp::modbus
