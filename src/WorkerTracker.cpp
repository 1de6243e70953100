// Worker threads: one per running command, reused when they finish, counted for teardown.
#include "WorkerTracker.h"

#include <algorithm>
#include <thread>

namespace orvvpp {

namespace {

// Bounds the teardown's wait for parked threads, which wake at once.
constexpr std::chrono::milliseconds RETIRE_TIMEOUT{5000};

}  // namespace

WorkerTracker::~WorkerTracker() { retireThreads(RETIRE_TIMEOUT); }

void WorkerTracker::run(std::function<void()> job) {
    Parked* parked = nullptr;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_running;
        if (!_parked.empty()) {
            parked = _parked.back();
            _parked.pop_back();
            parked->job = std::move(job);
        } else {
            ++_threads;
        }
    }
    if (parked != nullptr) {
        // Outside the lock, so the woken thread does not block on it at once. The thread
        // cannot end meanwhile: it has a job.
        parked->wake.notify_one();
        return;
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
    Parked self;
    for (;;) {
        job();
        job = nullptr;
        std::unique_lock<std::mutex> lock(_mutex);
        if (--_running == 0) {
            _idle.notify_all();
        }
        _parked.push_back(&self);
        self.wake.wait_for(lock, IDLE_KEEP, [this, &self] { return self.job || _retiring; });
        if (!self.job) {
            // Nothing came within IDLE_KEEP, or the teardown retires the threads. Nothing of
            // this object is touched once the lock is released.
            _parked.erase(std::find(_parked.begin(), _parked.end(), &self));
            --_threads;
            _gone.notify_all();
            return;
        }
        job = std::move(self.job);
        self.job = nullptr;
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
    for (Parked* parked : _parked) {
        parked->wake.notify_one();
    }
    return _gone.wait_for(lock, timeout, [this] { return _threads == 0; });
}

}  // namespace orvvpp
