// Output queue: result texts waiting for the Publisher.
#include "ctrl/OutputDataQueue.h"

#include <algorithm>
#include <utility>

#include "wire/LogLocation.h"

namespace orvvpp::ctrl {

// Until init runs, _logger is null: warnDropped then stays silent, but push and pop would
// dereference it.
void OutputDataQueue::init() { _logger = spdlog::get("dez"); }

// Both bounds are at least 1, so a 0 from the settings still keeps one text. The newest text is
// kept anyway, whatever its size.
void OutputDataQueue::setBounds(std::size_t count, std::size_t bytes) {
    _maxCount = std::max<std::size_t>(1, count);
    _maxBytes = std::max<std::size_t>(1, bytes);
}

// The text is not bounded here, but its bytes are counted, so a later pushBounded trims against
// everything queued. An empty text is refused with 1, because pop returns an empty string to mean
// an empty queue.
int32_t OutputDataQueue::push(std::string text) {
    if (text.empty()) {
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _bytes += text.size();
        _queue.push(std::move(text));
        _logger->debug(DEZ_AT("  output que : add Execute Quere"));
    }
    return 0;
}

int32_t OutputDataQueue::pushBounded(std::string text) {
    if (text.empty()) {
        return 1;
    }
    std::size_t due = 0;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _bytes += text.size();
        _queue.push(std::move(text));
        _logger->debug(DEZ_AT("  output que : add Execute Quere"));
        due = trimLocked(Clock::now());
    }
    // Outside the lock: the network thread pushes, and must not wait for the log file.
    warnDropped(due);
    return 0;
}

void OutputDataQueue::reportDropped() {
    std::size_t due = 0;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // The pending count is emptied and the interval is restarted, so the next trim waits a
        // full WARNING_INTERVAL before it warns again.
        due = std::exchange(_unreported, 0);
        _lastWarning = Clock::now();
    }
    warnDropped(due);
}

void OutputDataQueue::warnDropped(std::size_t count) {
    if (count != 0 && _logger) {
        _logger->warn(DEZ_AT("  replies waiting to be published (bound {} / {} bytes) : oldest dropped -> {}"),
                      _maxCount, _maxBytes, count);
    }
}

std::size_t OutputDataQueue::trimLocked(Clock::time_point now) {
    // The newest stays, however large: it was taken within the bounds of a command.
    while (_queue.size() > 1 && (_queue.size() > _maxCount || _bytes > _maxBytes)) {
        _bytes -= _queue.front().size();
        _queue.pop();
        ++_dropped;
        ++_unreported;
    }
    // Within the interval, drops build up in _unreported until a later trim or reportDropped warns
    // of them all at once.
    if (_unreported == 0 || now - _lastWarning < WARNING_INTERVAL) {
        return 0;
    }
    _lastWarning = now;
    return std::exchange(_unreported, 0);
}

std::string OutputDataQueue::pop() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_queue.empty()) {
        return std::string();
    }
    std::string text = std::move(_queue.front());
    _queue.pop();
    _bytes -= text.size();
    return text;
}

// This is a running total: warnings empty _unreported, but never this count.
std::size_t OutputDataQueue::dropped() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _dropped;
}

}  // namespace orvvpp::ctrl
