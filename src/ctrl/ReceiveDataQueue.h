// Raw server messages between the MQTT receive callback and the main loop.
#pragma once

#include <atomic>
#include <cstddef>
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
    // Bytes of the texts queued (lock-free).
    std::size_t bytes() const { return _bytes.load(); }

private:
    std::shared_ptr<spdlog::logger> _logger;
    std::queue<std::string, std::deque<std::string>> _queue;  // guarded by _mutex
    std::atomic<std::size_t> _bytes{0};  // of _queue's texts, changed under _mutex
    std::mutex _mutex;
};

}  // namespace orvvpp::ctrl
