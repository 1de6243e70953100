// Counts the detached worker threads so that the teardown can wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvvpp {

// Shared by the main thread and the workers; _running is guarded by _mutex.
class WorkerTracker {
public:
    WorkerTracker() = default;
    virtual ~WorkerTracker() = default;

    void begin();
    void end();
    int running() const;
    // True when no worker runs any more; gives up after `timeout`.
    bool waitIdle(std::chrono::milliseconds timeout);

private:
    mutable std::mutex _mutex;
    std::condition_variable _idle;
    int _running = 0;  // guarded by _mutex
};

}  // namespace orvvpp
