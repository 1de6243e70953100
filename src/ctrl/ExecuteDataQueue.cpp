// Execute queue: texts chosen for execution in this pass.
#include "ctrl/ExecuteDataQueue.h"

#include "LogLocation.h"

namespace orvvpp::ctrl {

void ExecuteDataQueue::init() { _logger = spdlog::get("dez"); }

int32_t ExecuteDataQueue::push(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _queue.push(text);
    }
    _logger->debug("[{}:{}]  exec que : add Execute Quere", DEZ_LOC);
    return 0;
}

std::string ExecuteDataQueue::pop() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_queue.empty()) {
        return std::string();
    }
    _logger->debug("[{}:{}]  exec que : have Execute Data cnt -> {}", DEZ_LOC, _queue.size());
    std::string text = std::move(_queue.front());
    _queue.pop();
    return text;
}

}  // namespace orvvpp::ctrl
