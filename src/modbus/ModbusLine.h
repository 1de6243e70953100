// One serial line or TCP server: its owner thread, which alone touches the port, and the
// bounded queue that hands it requests (transact on any thread; the rest on the owner thread).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "modbus/ModbusCounters.h"
#include "modbus/ModbusFrame.h"
#include "modbus/ModbusLink.h"
#include "modbus/ModbusOutcome.h"
#include "modbus/ModbusSettings.h"

namespace orvvpp::modbus {

// Runs one transaction at a time, in the order taken: no two frames on one line ever
// interleave. Made and started by ModbusService, which stops it before it goes.
class ModbusLine {
public:
    ModbusLine(const ChannelPort& port, const ModbusSettings& settings, std::shared_ptr<spdlog::logger> log);
    ~ModbusLine();
    ModbusLine(const ModbusLine&) = delete;
    ModbusLine& operator=(const ModbusLine&) = delete;

    void start();
    // Tells the thread to end after its transaction on the line; the requests still waiting
    // end Stopped. join() waits for it: a service tells all its lines before it waits for one.
    void requestStop();
    void join();
    void stop() {
        requestStop();
        join();
    }
    // Queues one request: Ok. Overloaded when the queue is full, Stopped when the line stops:
    // the caller ends that request itself, and `done` is not kept.
    ModbusResult take(ModbusRequest request, ModbusCounters& counters, ModbusDone& done);

private:
    struct Job {
        ModbusRequest request;
        ModbusCounters* counters = nullptr;
        ModbusDone done;
    };

    void run();

    const std::size_t _queueMax;
    const std::size_t _queueBytes;
    // Used by the owner thread only.
    ModbusLink _link;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<Job> _queue;      // guarded by _mutex
    std::size_t _waitingBytes = 0;  // guarded by _mutex
    bool _stopping = false;      // guarded by _mutex
    std::thread _thread;
};

}  // namespace orvvpp::modbus
