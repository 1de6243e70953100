// The worker threads that run commands: at most max_workers of them, the rest wait in order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

namespace orvvpp {

// Owned by dez_cmd; run() is called by the main thread, the rest by any thread.
// A bounded pool: up to `maxWorkers` threads, one queue of jobs, one mutex. Threads start
// when a job finds none free and end after IDLE_KEEP without a job. A job beyond the bound
// waits, in order, for the next thread that finishes one: threads blocked on a logger that
// does not answer are freed by the HTTP time-outs, not by starting more.
class WorkerPool {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds IDLE_KEEP{2000};
    // The bound `max_workers` has in the settings table.
    static int defaultMaxWorkers();

    // `logger` (may be null) gets the lines on reaching the bound and leaving it.
    explicit WorkerPool(int maxWorkers = defaultMaxWorkers(), std::shared_ptr<spdlog::logger> logger = nullptr);
    // Drops the waiting jobs and waits (bounded) for the threads to end; a job still running
    // then must not touch this object (see stop and waitIdle).
    virtual ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `job`, which must not throw, on a free thread, a new one, or the next one that
    // finishes. Throws std::system_error when no thread runs and none could be started; the
    // job is then not kept. Does nothing after stop().
    void run(std::function<void()> job);
    // No job is started any more: drops the waiting ones and returns how many.
    std::size_t stop();
    // Jobs running now, and jobs waiting for a thread (lock-free, for the receive callback).
    int running() const;
    std::size_t waiting() const;
    // Jobs running now, lock-free, for the statistics.
    int busy() const { return _busy.load(std::memory_order_relaxed); }
    // Threads alive, running a job or idle.
    int threads() const;
    // A new bound (at least 1), for a reload: a higher one starts threads for the jobs that
    // wait; under a lower one no thread starts until the threads alive are below it.
    void setMaxWorkers(int maxWorkers);
    // True once no job runs or waits; false after `timeout`.
    bool waitIdle(std::chrono::milliseconds timeout);

private:
    void threadLoop();
    // Starts a thread for the job just queued, or notes that it waits; true when an idle
    // thread is to be woken for it. _mutex held.
    bool dispatch();

    const std::shared_ptr<spdlog::logger> _logger;  // immutable; thread-safe itself

    mutable std::mutex _mutex;
    std::condition_variable _work;     // a job queued, or stopping
    std::condition_variable _changed;  // a job or a thread ended
    std::deque<std::function<void()>> _jobs;  // guarded by _mutex, oldest first
    std::atomic<std::size_t> _waiting{0};     // _jobs.size(), stored under _mutex
    int _maxWorkers;    // guarded by _mutex
    int _threads = 0;   // guarded by _mutex
    int _idle = 0;      // guarded by _mutex: threads waiting for a job
    int _running = 0;   // guarded by _mutex
    std::atomic<int> _busy{0};  // _running, stored under _mutex
    bool _stopping = false;   // guarded by _mutex
    bool _atBound = false;    // guarded by _mutex: jobs have waited since the bound was reached
    std::size_t _waited = 0;  // guarded by _mutex: jobs that waited since then
};

}  // namespace orvvpp
