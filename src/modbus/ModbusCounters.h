// The statistics of one Modbus channel: written by its line's thread, read by any (atomics).
#pragma once

#include <atomic>
#include <cstdint>

#include "modbus/ModbusOutcome.h"

namespace orvvpp::modbus {

// Counts of the transactions that reached a line (refusals before a line are not counted).
struct ModbusCounters {
    std::atomic<std::uint64_t> transactions{0};
    std::atomic<std::uint64_t> timeouts{0};
    std::atomic<std::uint64_t> crcErrors{0};
    std::atomic<std::uint64_t> exceptions{0};
    std::atomic<std::uint64_t> wrongUnits{0};
    std::atomic<std::uint64_t> portMissing{0};

    // Counts one transaction's end.
    void count(const ModbusOutcome& outcome) {
        transactions.fetch_add(1, std::memory_order_relaxed);
        switch (outcome.result) {
        case ModbusResult::Ok:
            if (outcome.exception) {
                exceptions.fetch_add(1, std::memory_order_relaxed);
            }
            break;
        case ModbusResult::Timeout: timeouts.fetch_add(1, std::memory_order_relaxed); break;
        case ModbusResult::CrcError: crcErrors.fetch_add(1, std::memory_order_relaxed); break;
        case ModbusResult::WrongUnit: wrongUnits.fetch_add(1, std::memory_order_relaxed); break;
        case ModbusResult::PortMissing:
        case ModbusResult::Unreachable: portMissing.fetch_add(1, std::memory_order_relaxed); break;
        default: break;
        }
    }
};

// A copy of one channel's counts, for the statistics file.
struct ModbusChannelStats {
    int channel = 0;
    std::uint64_t transactions = 0;
    std::uint64_t timeouts = 0;
    std::uint64_t crcErrors = 0;
    std::uint64_t exceptions = 0;
    std::uint64_t wrongUnits = 0;
    std::uint64_t portMissing = 0;
};

}  // namespace orvvpp::modbus
