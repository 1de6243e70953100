// Raw server messages between the MQTT receive callback and the main loop.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <string>

#include <spdlog/spdlog.h>

namespace orvvpp::ctrl {

// Owned by dez_cmd. _queue is guarded by _mutex; _logger is set by init() before use.
class ReceiveDataQueue {
public:
    ReceiveDataQueue() = default;
    virtual ~ReceiveDataQueue() = default;

    void init();
    int32_t push(std::string text);
    std::string pop();
    bool isEmpty();
    std::size_t size();

private:
    std::shared_ptr<spdlog::logger> _logger;
    std::queue<std::string, std::deque<std::string>> _queue;  // guarded by _mutex
    std::mutex _mutex;
};

}  // namespace orvvpp::ctrl
