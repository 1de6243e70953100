// Receive queue: raw server texts in arrival order.
#include "ctrl/ReceiveDataQueue.h"

#include <utility>

#include "wire/LogLocation.h"

namespace orvvpp::ctrl {

void ReceiveDataQueue::init() { _logger = spdlog::get("dez"); }

// Unlike the output queue, an empty text is accepted here, and pop would return it as if the queue
// were empty.
int32_t ReceiveDataQueue::push(std::string text) {
    std::lock_guard<std::mutex> lock(_mutex);
    // The byte count is changed under the lock together with the queue, so bytes() without the
    // lock always reads the sum of queued texts between pushes and pops.
    _bytes.fetch_add(text.size());
    _queue.push(std::move(text));
    return 0;
}

std::string ReceiveDataQueue::pop() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_queue.empty()) {
        return std::string();
    }
    _logger->debug(DEZ_AT("  recv queue : have Receive Data cnt -> {}"), _queue.size());
    std::string text = std::move(_queue.front());
    _queue.pop();
    _bytes.fetch_sub(text.size());
    return text;
}

std::size_t ReceiveDataQueue::size() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _queue.size();
}

bool ReceiveDataQueue::isEmpty() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _queue.empty();
}

}  // namespace orvvpp::ctrl
