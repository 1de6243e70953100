// The thread that ends the requests refused before any line (a bad frame, an unknown channel,
// a full queue), so that a Done is never called inside transact (post on any thread).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "modbus/ModbusOutcome.h"

namespace orvvpp::modbus {

// Its queue holds no more refusals than callers have requests in flight, which their own
// bounds limit; each entry is a result and a callback.
class ModbusDesk {
public:
    ModbusDesk() = default;
    ~ModbusDesk();
    ModbusDesk(const ModbusDesk&) = delete;
    ModbusDesk& operator=(const ModbusDesk&) = delete;

    void start();
    // Ends the thread after the refusals already posted are answered.
    void stop();
    void post(ModbusResult result, ModbusDone done);

private:
    void run();

    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::pair<ModbusResult, ModbusDone>> _queue;  // guarded by _mutex
    bool _stopping = false;                                  // guarded by _mutex
    bool _running = false;                                   // guarded by _mutex
    std::thread _thread;
};

}  // namespace orvvpp::modbus
