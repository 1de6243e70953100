// What the front thread and the answering threads share: bounds, counters, the suspended requests (own mutex, atomics).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>

#include "front/FrontCounters.h"
#include "front/FrontExchange.h"
#include "front/RefusalLog.h"

namespace orvvpp::front {

// Owned jointly by HttpFront and every Completion it hands out, so that an answer that comes
// after the front has stopped still finds it. The bounds are atomics, set by a reload; the set
// of suspended exchanges and the in-flight count are guarded by `_mutex`.
class FrontHub {
public:
    explicit FrontHub(std::shared_ptr<spdlog::logger> logger);

    FrontCounters& counters() { return _counters; }
    RefusalLog& refusals() { return _refusals; }

    std::atomic<std::size_t> maxBodyBytes{0};
    std::atomic<unsigned> maxInFlight{0};
    std::atomic<unsigned> maxConnections{0};
    std::atomic<unsigned> openConnections{0};
    std::atomic<bool> stopping{false};

    // Counts a request in flight unless the bound is reached; false then.
    bool enter();
    // The answering side's desk: takes `response` for `exchange` and wakes its connection
    // when it waits; drops it when the front has let the exchange go.
    void complete(const std::shared_ptr<FrontExchange>& exchange, Response response);
    // Called by the front thread, with the exchange's mutex held, as it suspends the connection.
    void suspended(const std::shared_ptr<FrontExchange>& exchange);
    // Waits up to `grace` for every request in flight to be answered; true when they were.
    bool drain(std::chrono::milliseconds grace);
    // Lets go of every exchange still waiting, resuming its connection so that the library
    // can close it; later answers to them are dropped.
    void detachAll();

private:
    // Frees one in-flight slot.
    void leave();
    FrontCounters _counters;
    RefusalLog _refusals;
    std::mutex _mutex;
    std::condition_variable _drained;
    // Guarded by _mutex.
    std::size_t _inFlight = 0;
    std::set<std::shared_ptr<FrontExchange>> _suspended;
};

}  // namespace orvvpp::front
