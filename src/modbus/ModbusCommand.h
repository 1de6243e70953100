// The SendDeviceCommand request's data read into a Modbus transaction, and the transaction's
// end written as the response's entries (any thread; stateless).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modbus/ModbusOutcome.h"

namespace orvvpp::modbus {

// What the daemon asks: "1" the target (channel and address, two decimal digits each), "2"
// the frame in hexadecimal, "3" the frame check it expects ("CRC" on a serial channel,
// "None" on a TCP channel).
struct ModbusCommandRequest {
    int channel = 0;
    int address = 0;
    std::string target;
    Bytes frame;
};

// A request refused before any line: a field missing or malformed, named by its key.
struct ModbusCommandRefusal {
    enum class Kind { Missing, Bad, NoChannel };
    Kind kind = Kind::Bad;
    std::string field;
};

class ModbusCommand {
public:
    static constexpr const char* KEY_TARGET = "1";
    static constexpr const char* KEY_FRAME = "2";
    static constexpr const char* KEY_CHECK = "3";
    static constexpr const char* CHECK_CRC = "CRC";
    static constexpr const char* CHECK_NONE = "None";

    using Data = std::map<std::string, std::string>;
    using Entries = std::vector<std::pair<std::string, std::string>>;

    // The request of `data`, or why it is refused. `channelIsTcp` says whether a channel has a
    // port and of which kind: a frame check that does not match the channel would make the
    // daemon cut the answer wrongly, so it is refused.
    static std::optional<ModbusCommandRequest> read(const Data& data, const std::optional<bool>& channelIsTcp,
                                                    ModbusCommandRefusal& refusal);
    // The channel number of a target, or nothing when the target is no 4 digits.
    static std::optional<int> channelOf(const Data& data);
    // The entries of a transaction that ended Ok: "1" the echo, "2" the device's answer.
    static Entries entries(const std::string& target, const ModbusOutcome& outcome);
};

}  // namespace orvvpp::modbus
