// Output queue: result texts waiting for the Publisher.
#include "ctrl/OutputDataQueue.h"

#include <utility>

#include "wire/LogLocation.h"

namespace orvvpp::ctrl {

void OutputDataQueue::init() { _logger = spdlog::get("dez"); }

int32_t OutputDataQueue::push(std::string text) {
    if (text.empty()) {
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _queue.push(std::move(text));
        _logger->debug(DEZ_AT("  output que : add Execute Quere"));
    }
    return 0;
}

std::string OutputDataQueue::pop() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_queue.empty()) {
        return std::string();
    }
    std::string text = std::move(_queue.front());
    _queue.pop();
    return text;
}

}  // namespace orvvpp::ctrl
