// Commands chosen for execution in the current pass of the main loop.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <string>

#include <spdlog/spdlog.h>

#include "ctrl/ExecuteData.h"

namespace orvvpp::ctrl {

// Owned by dez_cmd. _queue is guarded by _mutex; _logger is set by init() before use.
class ExecuteDataQueue {
public:
    ExecuteDataQueue() = default;
    virtual ~ExecuteDataQueue() = default;

    void init();
    int32_t push(ExecuteData data);
    // The oldest entry, or one with an empty message when the queue is empty.
    ExecuteData pop();

private:
    std::shared_ptr<spdlog::logger> _logger;
    std::queue<ExecuteData, std::deque<ExecuteData>> _queue;  // guarded by _mutex
    std::mutex _mutex;
};

}  // namespace orvvpp::ctrl
