// Worker threads: at most max_workers run jobs, further jobs wait in order for a free one.
#include "ctrl/WorkerPool.h"

#include <malloc.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "data/SettingKeys.h"
#include "proc/LogLocation.h"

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

// Bounds the destructor's wait for idle threads, which wake at once.
constexpr std::chrono::milliseconds RETIRE_TIMEOUT{5000};

// Gives the memory that malloc keeps free back to the system.
void trimFreeMemory() {
#ifndef VPPCMD_OWN_ALLOCATOR
    malloc_trim(0);
#endif
}

}  // namespace

int WorkerPool::defaultMaxWorkers() { return data::findSettingKey("max_workers")->number; }

WorkerPool::WorkerPool(int maxWorkers, std::shared_ptr<spdlog::logger> logger)
    : _logger(std::move(logger)), _maxWorkers(std::max(1, maxWorkers)) {}

void WorkerPool::setMaxWorkers(int maxWorkers) {
    std::lock_guard<std::mutex> lock(_mutex);
    _maxWorkers = std::max(1, maxWorkers);
    while (!_stopping && _jobs.size() > static_cast<std::size_t>(_idle) && _threads < _maxWorkers) {
        try {
            std::thread(&WorkerPool::threadLoop, this).detach();
            ++_threads;
        } catch (...) {
            // The threads that run take the jobs when they finish.
            break;
        }
    }
}

WorkerPool::~WorkerPool() {
    stop();
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait_for(lock, RETIRE_TIMEOUT, [this] { return _threads == 0; });
}

void WorkerPool::run(std::function<void()> job) {
    if (!job) {
        return;
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_stopping) {
            return;
        }
        _jobs.push_back(std::move(job));
        _waiting.store(_jobs.size());
        wake = dispatch();
    }
    // Outside the lock, so that the woken thread does not wait for it at once.
    if (wake) {
        _work.notify_one();
    }
}

bool WorkerPool::dispatch() {
    if (_jobs.size() <= static_cast<std::size_t>(_idle)) {
        // An idle thread takes it, the oldest job first.
        return true;
    }
    if (_threads < _maxWorkers) {
        try {
            // Under the lock, so that a failed start finds its job still last in the queue.
            std::thread(&WorkerPool::threadLoop, this).detach();
            ++_threads;
            return false;
        } catch (...) {
            if (_threads == 0) {
                _jobs.pop_back();
                _waiting.store(_jobs.size());
                throw;
            }
            // The threads that run take it when they finish.
        }
    }
    ++_waited;
    if (!_atBound && _logger) {
        _logger->warn("[{}:{}]  all {} worker threads busy : commands wait for a free one -> {}", DEZ_LOC,
                      _threads, _jobs.size());
        _logger->flush();
    }
    _atBound = true;
    return false;
}

void WorkerPool::threadLoop() {
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        if (_stopping) {
            break;
        }
        if (_jobs.empty()) {
            if (_atBound) {
                // A thread has nothing to do: the commands no longer wait.
                if (_logger) {
                    _logger->info("[{}:{}]  a worker thread is free again : commands that waited -> {}", DEZ_LOC,
                                  _waited);
                }
                _atBound = false;
                _waited = 0;
            }
            ++_idle;
            const bool woken = _work.wait_for(lock, IDLE_KEEP, [this] { return !_jobs.empty() || _stopping; });
            --_idle;
            if (!woken) {
                break;
            }
            continue;
        }
        std::function<void()> job = std::move(_jobs.front());
        _jobs.pop_front();
        _waiting.store(_jobs.size());
        ++_running;
        _busy.store(_running, std::memory_order_relaxed);
        lock.unlock();
        job();
        job = nullptr;  // its captures (a run mark) end before the job counts as ended
        lock.lock();
        --_running;
        _busy.store(_running, std::memory_order_relaxed);
        _changed.notify_all();
    }
    --_threads;
    // At most one thread left, kept busy by a steady trickle of commands, or none.
    const bool quiet = _threads <= 1 && !_stopping;
    _changed.notify_all();
    // Nothing of this object is touched once the lock is released.
    lock.unlock();
    if (quiet) {
        // A burst is over: the memory its threads freed goes back to the system instead of
        // staying resident in malloc's arenas.
        trimFreeMemory();
    }
}

std::size_t WorkerPool::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
        dropped.swap(_jobs);
        _waiting.store(0);
        _work.notify_all();
        _changed.notify_all();
    }
    // Destroyed outside the lock: their run marks end here.
    return dropped.size();
}

int WorkerPool::running() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _running;
}

std::size_t WorkerPool::waiting() const { return _waiting.load(); }

int WorkerPool::threads() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _threads;
}

bool WorkerPool::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, timeout, [this] { return _running == 0 && _jobs.empty(); });
}

}  // namespace orvvpp
