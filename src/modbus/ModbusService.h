// The logger's Modbus side: one ModbusLine per serial line or TCP server, the channels that
// lead to them and their statistics (transact and stats on any thread; lines on their own).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "modbus/ModbusCounters.h"
#include "modbus/ModbusDesk.h"
#include "modbus/ModbusLine.h"
#include "modbus/ModbusOutcome.h"
#include "modbus/ModbusSettings.h"

namespace orvvpp::modbus {

// Requests for one line run one at a time; lines and servers run side by side. The channel
// table is immutable after construction; a new one takes a new service.
class ModbusService {
public:
    ModbusService(ModbusSettings settings, std::shared_ptr<spdlog::logger> log);
    ~ModbusService();
    ModbusService(const ModbusService&) = delete;
    ModbusService& operator=(const ModbusService&) = delete;

    void start();
    // Ends every line; requests still waiting end Stopped.
    void stop();

    // Sends `frame` (the unit and the PDU; on a TCP channel it may carry its own MBAP
    // header) to the channel's port. `done` is called once, from a Modbus thread. A frame
    // that no ADU can carry is refused without touching the line. `address` is the device's
    // address of the system settings file, for the log.
    void transact(int channel, int address, const Bytes& frame, ModbusDone done);
    // Whether a channel is TCP; nothing for a channel without a port.
    std::optional<bool> isTcp(int channel) const;
    std::vector<ModbusChannelStats> stats() const;

private:
    struct Channel {
        ChannelPort port;
        ModbusLine* line = nullptr;
        std::unique_ptr<ModbusCounters> counters;
    };

    const ModbusSettings _settings;
    const std::shared_ptr<spdlog::logger> _log;
    // Immutable after construction.
    std::map<std::string, std::unique_ptr<ModbusLine>> _lines;
    std::map<int, Channel> _channels;
    ModbusDesk _desk;
};

}  // namespace orvvpp::modbus
