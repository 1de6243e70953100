// Worker threads: one per running command up to a cap, reused when they finish, counted for
// teardown.
#include "WorkerTracker.h"

#include <malloc.h>

#include <algorithm>
#include <thread>

namespace orvvpp {

// A sanitizer brings its own allocator: glibc's arenas are then not in use, and trimming
// them faults.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VPPCMD_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VPPCMD_OWN_ALLOCATOR 1
#endif
#endif

namespace {

// Bounds the teardown's wait for parked threads, which wake at once.
constexpr std::chrono::milliseconds RETIRE_TIMEOUT{5000};

// Gives the memory that malloc keeps free back to the system.
void trimFreeMemory() {
#ifndef VPPCMD_OWN_ALLOCATOR
    malloc_trim(0);
#endif
}

}  // namespace

WorkerTracker::WorkerTracker(int maxThreads, std::chrono::milliseconds stallWait)
    : _maxThreads(std::max(1, maxThreads)), _stallWait(stallWait) {}

WorkerTracker::~WorkerTracker() { retireThreads(RETIRE_TIMEOUT); }

void WorkerTracker::run(std::function<void()> job) {
    if (!job) {
        return;
    }
    Parked* parked = nullptr;
    {
        std::unique_lock<std::mutex> lock(_mutex);
        if (!_parked.empty()) {
            parked = _parked.back();
            _parked.pop_back();
            parked->job = std::move(job);
            // Under the lock: once it is released the thread may run the job, park, time out
            // and end, taking its wake-up with it.
            parked->wake.notify_one();
        } else if (_waiting.empty() && _workers < _maxThreads) {
            ++_workers;
        } else {
            // At the cap: the command waits for the next thread that finishes.
            _waiting.push_back(Waiting{std::move(job), Clock::now()});
            ++_running;
            if (_watcherIdle) {
                // Only a watcher that waits for a waiting command needs the wake-up: one that
                // waits for the oldest one's time sees this one after it.
                _watch.notify_one();
            } else if (!_watching) {
                startWatcher(lock);
            }
            return;
        }
        ++_running;
    }
    if (parked != nullptr) {
        return;
    }
    try {
        std::thread(&WorkerTracker::threadLoop, this, std::move(job)).detach();
    } catch (...) {
        std::lock_guard<std::mutex> lock(_mutex);
        --_workers;
        if (--_running == 0) {
            _idle.notify_all();
        }
        _gone.notify_all();
        throw;
    }
}

void WorkerTracker::threadLoop(std::function<void()> job) {
    Parked self;
    std::unique_lock<std::mutex> lock(_mutex, std::defer_lock);
    if (!job) {
        // Started for a waiting command.
        lock.lock();
        --_starting;
    }
    for (;;) {
        if (job) {
            job();
            job = nullptr;
            lock.lock();
            _lastProgress = Clock::now();
            if (--_running == 0) {
                _idle.notify_all();
            }
        }
        if (!_waiting.empty()) {
            job = std::move(_waiting.front().job);
            _waiting.pop_front();
            lock.unlock();
            continue;
        }
        _parked.push_back(&self);
        self.wake.wait_for(lock, IDLE_KEEP, [this, &self] { return self.job || _retiring; });
        if (!self.job) {
            // Nothing came within IDLE_KEEP, or the teardown retires the threads. Nothing of
            // this object is touched once the lock is released.
            _parked.erase(std::find(_parked.begin(), _parked.end(), &self));
            --_workers;
            // At most one thread left, kept busy by a steady trickle of commands (the thread
            // parked last is woken first), or none.
            const bool quiet = _workers <= 1 && !_retiring;
            _gone.notify_all();
            lock.unlock();
            if (quiet) {
                // A burst is over: the memory its threads freed goes back to the system
                // instead of staying resident in malloc's arenas.
                trimFreeMemory();
            }
            return;
        }
        job = std::move(self.job);
        self.job = nullptr;
        lock.unlock();
    }
}

bool WorkerTracker::waitingForThread() const {
    return _waiting.size() > static_cast<std::size_t>(_starting);
}

bool WorkerTracker::startForWaiting(std::unique_lock<std::mutex>& lock) {
    ++_workers;
    ++_starting;
    lock.unlock();
    bool started = true;
    try {
        // No job of its own: a job handed to a thread that fails to start would be lost.
        std::thread(&WorkerTracker::threadLoop, this, std::function<void()>()).detach();
    } catch (...) {
        started = false;
    }
    lock.lock();
    if (!started) {
        --_workers;
        --_starting;
        _gone.notify_all();
    }
    return started;
}

void WorkerTracker::startWatcher(std::unique_lock<std::mutex>& lock) {
    _watching = true;
    lock.unlock();
    try {
        std::thread(&WorkerTracker::watchLoop, this).detach();
    } catch (...) {
        // The command keeps waiting for the next thread that finishes.
        lock.lock();
        _watching = false;
        _gone.notify_all();
    }
}

void WorkerTracker::watchLoop() {
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_retiring) {
        if (!waitingForThread()) {
            _watcherIdle = true;
            const bool woken = _watch.wait_for(lock, IDLE_KEEP, [this] { return _retiring || waitingForThread(); });
            _watcherIdle = false;
            if (!woken) {
                break;
            }
            continue;
        }
        if (_workers >= _maxThreads) {
            // Threads that end commands take the waiting ones; only when none has ended one
            // for a while are they all blocked.
            const Clock::time_point due = std::max(_waiting.front().since, _lastProgress) + _stallWait;
            if (Clock::now() < due) {
                _watch.wait_until(lock, due);
                continue;
            }
            _lastProgress = Clock::now();
        }
        if (!startForWaiting(lock)) {
            // The command keeps waiting; the next try comes after a pause.
            _watch.wait_for(lock, _stallWait, [this] { return _retiring; });
        }
    }
    // Nothing of this object is touched once the lock is released.
    _watching = false;
    _gone.notify_all();
}

int WorkerTracker::running() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _running;
}

int WorkerTracker::threads() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _workers;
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
    _watch.notify_all();
    return _gone.wait_for(lock, timeout, [this] { return _workers == 0 && !_watching; });
}

}  // namespace orvvpp
