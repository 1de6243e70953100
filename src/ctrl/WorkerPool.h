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
#include <string>

#include <spdlog/spdlog.h>

namespace orvvpp::ctrl {

// Owned by dez_cmd; run() is called by the main thread, the rest by any thread.
// A bounded pool: up to `maxWorkers` threads, one queue of jobs, one mutex. Threads start
// when a job finds none free and end after IDLE_KEEP without a job. A job beyond the bound
// waits, in order, for the next thread that finishes one: threads blocked on a logger that
// does not answer are freed by the HTTP time-outs, not by starting more.
// The threads share the pool's state with this object, so a thread whose job outlasts the
// destructor's bounded wait ends on that state, never on freed memory.
class WorkerPool {
public:
    using Clock = std::chrono::steady_clock;
    // Longer than the usual periods of periodic commands, so that a thread serves the next
    // run instead of being started and ended for each; a burst's threads still go in the end.
    static constexpr std::chrono::milliseconds IDLE_KEEP{300000};
    // The bound `max_workers` has in the settings table.
    static int defaultMaxWorkers();
    // How long the destructor waits for the threads to end.
    static constexpr std::chrono::milliseconds RETIRE_TIMEOUT{5000};

    // `logger` (may be null) gets the lines on reaching the bound and leaving it.
    explicit WorkerPool(int maxWorkers = defaultMaxWorkers(), std::shared_ptr<spdlog::logger> logger = nullptr,
                        std::chrono::milliseconds retireTimeout = RETIRE_TIMEOUT);
    // Drops the waiting jobs and waits (up to retireTimeout) for the threads to end. A job still running
    // then keeps the pool's shared state alive; what else it uses is its caller's concern.
    virtual ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `job`, which must not throw, on a free thread, a new one, or the next one that
    // finishes. Throws std::system_error when no thread runs and none could be started; the
    // job is then not kept. Does nothing after stop(). `dropped` (may be empty, must not
    // throw) is called instead of `job` when a stop drops it.
    void run(std::function<void()> job, std::function<void()> dropped = nullptr);
    // No job is started any more: drops the waiting ones, calls their `dropped`, and returns
    // how many.
    std::size_t stop();
    // Changes the bound while jobs run: more threads start for waiting jobs at once, and
    // threads beyond a lowered bound end when their job has ended.
    void setMaxWorkers(int maxWorkers);
    int maxWorkers() const;
    // Jobs running now (lock-free); running() is the same figure.
    int busy() const;
    int running() const;
    // Jobs waiting for a thread (lock-free, for the receive callback).
    std::size_t waiting() const;
    // Threads alive, running a job or idle.
    int threads() const;
    // True once no job runs or waits; false after `timeout`.
    bool waitIdle(std::chrono::milliseconds timeout);

private:
    struct Shared;
    // Starts threads for the waiting jobs up to the bound; returns what to log, and whether
    // an idle thread is to be woken. _shared->mutex held.
    struct Dispatch {
        bool wake = false;
        std::string warning;
    };
    static Dispatch dispatch(const std::shared_ptr<Shared>& shared);
    static void threadLoop(const std::shared_ptr<Shared>& shared);

    const std::shared_ptr<Shared> _shared;
    const std::chrono::milliseconds _retireTimeout;
};

}  // namespace orvvpp::ctrl
