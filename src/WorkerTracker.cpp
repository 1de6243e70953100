// Worker threads: one per running command, reused when they finish, counted for teardown.
#include "WorkerTracker.h"

#include <thread>

namespace orvvpp {

namespace {

// Bounds the teardown's wait for parked threads, which wake at once.
constexpr std::chrono::milliseconds RETIRE_TIMEOUT{5000};

}  // namespace

WorkerTracker::~WorkerTracker() { retireThreads(RETIRE_TIMEOUT); }

void WorkerTracker::run(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_running;
        if (_parked > static_cast<int>(_handoff.size())) {
            _handoff.push_back(std::move(job));
            _work.notify_one();
            return;
        }
        ++_threads;
    }
    try {
        std::thread(&WorkerTracker::threadLoop, this, std::move(job)).detach();
    } catch (...) {
        std::lock_guard<std::mutex> lock(_mutex);
        --_threads;
        if (--_running == 0) {
            _idle.notify_all();
        }
        throw;
    }
}

void WorkerTracker::threadLoop(std::function<void()> job) {
    for (;;) {
        job();
        job = nullptr;
        std::unique_lock<std::mutex> lock(_mutex);
        if (--_running == 0) {
            _idle.notify_all();
        }
        ++_parked;
        _work.wait_for(lock, IDLE_KEEP, [this] { return !_handoff.empty() || _retiring; });
        --_parked;
        if (_handoff.empty()) {
            // Nothing came within IDLE_KEEP, or the teardown retires the threads. Nothing of
            // this object is touched once the lock is released.
            --_threads;
            _gone.notify_all();
            return;
        }
        job = std::move(_handoff.front());
        _handoff.pop_front();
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

bool WorkerTracker::retireThreads(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(_mutex);
    _retiring = true;
    _work.notify_all();
    return _gone.wait_for(lock, timeout, [this] { return _threads == 0; });
}

}  // namespace orvvpp
