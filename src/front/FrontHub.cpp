// What the front thread and the answering threads share: bounds, counters, the suspended requests (own mutex, atomics).
#include "front/FrontHub.h"

#include <utility>
#include <vector>

#include <microhttpd.h>

namespace orvvpp::front {

FrontHub::FrontHub(std::shared_ptr<spdlog::logger> logger) : _refusals(std::move(logger)) {}

bool FrontHub::enter() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_inFlight >= maxInFlight.load()) {
        return false;
    }
    ++_inFlight;
    _counters.inFlight = _inFlight;
    return true;
}

void FrontHub::complete(const std::shared_ptr<FrontExchange>& exchange, Response response) {
    (response.succeeded() ? _counters.succeeded : _counters.failed)++;
    if (!response.succeeded()) {
        Request head;
        {
            std::lock_guard<std::mutex> lock(exchange->mutex);
            head = exchange->head;
        }
        _refusals.refused(head, response);
    }
    std::lock_guard<std::mutex> lock(exchange->mutex);
    // The slot is free before the answer can leave: a client that sends its next request as
    // soon as it reads this answer must find the slot free, or a full set of clients would be
    // refused BUSY.
    leave();
    const auto phase = exchange->phase;
    if (phase == FrontExchange::Phase::Dispatching || phase == FrontExchange::Phase::Suspended) {
        exchange->answer = std::move(response);
        exchange->phase = FrontExchange::Phase::Answered;
        if (phase == FrontExchange::Phase::Suspended) {
            MHD_resume_connection(exchange->connection);
            // Out of the set only after the resume: a stop that drains waits for the set to be
            // empty, so it never stops the daemon under a resume.
            std::lock_guard<std::mutex> hubLock(_mutex);
            _suspended.erase(exchange);
            _drained.notify_all();
        }
    }
}

void FrontHub::leave() {
    std::lock_guard<std::mutex> lock(_mutex);
    --_inFlight;
    _counters.inFlight = _inFlight;
    _drained.notify_all();
}

void FrontHub::suspended(const std::shared_ptr<FrontExchange>& exchange) {
    std::lock_guard<std::mutex> lock(_mutex);
    _suspended.insert(exchange);
}

bool FrontHub::drain(std::chrono::milliseconds grace) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _drained.wait_for(lock, grace, [this] { return _inFlight == 0 && _suspended.empty(); });
}

void FrontHub::detachAll() {
    std::vector<std::shared_ptr<FrontExchange>> waiting;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        waiting.assign(_suspended.begin(), _suspended.end());
        _suspended.clear();
    }
    for (const auto& exchange : waiting) {
        std::lock_guard<std::mutex> lock(exchange->mutex);
        if (exchange->phase == FrontExchange::Phase::Suspended) {
            exchange->phase = FrontExchange::Phase::Detached;
            MHD_resume_connection(exchange->connection);
        }
    }
}

}  // namespace orvvpp::front
