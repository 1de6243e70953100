// Result texts from the worker threads, waiting to be published by the main loop.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <string>

#include <spdlog/spdlog.h>

namespace orvvpp::ctrl {

// Owned by dez_cmd; pushed by any number of threads, popped by whichever publishes (see
// dez_cmd::publishPass).
class OutputDataQueue {
public:
    OutputDataQueue() = default;
    virtual ~OutputDataQueue() = default;

    void init();
    int32_t push(std::string text);
    std::string pop();

private:
    std::shared_ptr<spdlog::logger> _logger;
    std::queue<std::string, std::deque<std::string>> _queue;  // guarded by _mutex
    std::mutex _mutex;
};

}  // namespace orvvpp::ctrl
