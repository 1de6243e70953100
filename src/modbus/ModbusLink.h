// One Modbus port through libmodbus: a serial line or a TCP server connection, opened, kept
// and reopened. Owned and run by one ModbusLine thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <modbus.h>
#include <spdlog/spdlog.h>

#include "modbus/ModbusFrame.h"
#include "modbus/ModbusOutcome.h"
#include "modbus/ModbusSettings.h"

namespace orvvpp::modbus {

// The libmodbus context of one port and what a transaction on it needs: the silent interval
// of a serial line, the transaction numbers and the reconnect back-off of a TCP server.
class ModbusLink {
public:
    using Clock = std::chrono::steady_clock;

    ModbusLink(ChannelPort port, const ModbusSettings& settings, std::shared_ptr<spdlog::logger> log);
    ~ModbusLink();
    ModbusLink(const ModbusLink&) = delete;
    ModbusLink& operator=(const ModbusLink&) = delete;

    // One request and its answer. Opens the port first when it is closed; a port that is
    // missing, or a server within its back-off, ends the request at once.
    ModbusOutcome exchange(const ModbusRequest& request);
    // The silent interval that a serial line keeps between two frames.
    static std::chrono::microseconds silentInterval(const SerialPort& serial);

private:
    bool ensureOpen(ModbusOutcome& failed);
    bool openSerial(ModbusOutcome& failed);
    bool openTcp(ModbusOutcome& failed);
    // True while the open serial port is still the device at its path.
    bool serialStillThere();
    // True while the open TCP connection has not been closed by its server; drops what is unread.
    bool connectionStillOpen();
    void close();
    ModbusOutcome exchangeSerial(const ModbusRequest& request);
    ModbusOutcome exchangeTcp(const ModbusRequest& request);
    bool sendAll(const Bytes& adu);
    // Reads one answer into `outcome.response`; the result for a read that failed.
    bool receive(ModbusOutcome& outcome);
    void portLost(const std::string& why);

    const ChannelPort _port;
    const std::chrono::milliseconds _timeout;
    const std::chrono::milliseconds _reconnectMin;
    const std::chrono::milliseconds _reconnectMax;
    const std::shared_ptr<spdlog::logger> _log;
    modbus_t* _ctx = nullptr;
    // The device of the open serial port, to see a new one at the same path.
    dev_t _device = 0;
    // A serial line sends nothing before this time: the silent interval after the last frame.
    Clock::time_point _quietFrom{};
    std::uint16_t _nextTransaction = 1;
    std::chrono::milliseconds _backoff;
    Clock::time_point _retryAt{};
    // Whether the port was missing or unreachable at the last try: a change is logged once.
    bool _down = false;
};

}  // namespace orvvpp::modbus
