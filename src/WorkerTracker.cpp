// Counting of running workers for a bounded wait at teardown.
#include "WorkerTracker.h"

namespace orvvpp {

void WorkerTracker::begin() {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_running;
}

void WorkerTracker::end() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (--_running == 0) {
        _idle.notify_all();
    }
}

int WorkerTracker::running() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _running;
}

bool WorkerTracker::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _idle.wait_for(lock, timeout, [this] { return _running == 0; });
}

}  // namespace orvvpp
