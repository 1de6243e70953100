// Execute queue: commands chosen for execution in this pass, each with its run mark.
#include "ctrl/ExecuteDataQueue.h"

#include <utility>

#include "wire/LogLocation.h"

namespace orvvpp::ctrl {

void ExecuteDataQueue::init() { _logger = spdlog::get("dez"); }

int32_t ExecuteDataQueue::push(ExecuteData data) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _queue.push(std::move(data));
    }
    _logger->debug(DEZ_AT("  exec que : add Execute Quere"));
    return 0;
}

ExecuteData ExecuteDataQueue::pop() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_queue.empty()) {
        return ExecuteData();
    }
    _logger->debug(DEZ_AT("  exec que : have Execute Data cnt -> {}"), _queue.size());
    ExecuteData data = std::move(_queue.front());
    _queue.pop();
    return data;
}

}  // namespace orvvpp::ctrl
