// Runs each command on a thread of its own and counts them so that the teardown can wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace orvvpp {

// Shared by the main thread and the workers; everything below is guarded by _mutex.
// A thread that has finished its command stays parked for IDLE_KEEP and takes the next
// command started meanwhile, which saves starting a thread per command. A command is never
// queued behind another: it goes to a parked thread or gets a new one at once.
class WorkerTracker {
public:
    static constexpr std::chrono::milliseconds IDLE_KEEP{2000};

    WorkerTracker() = default;
    // Ends the parked threads (running commands must have ended, see waitIdle).
    virtual ~WorkerTracker();
    WorkerTracker(const WorkerTracker&) = delete;
    WorkerTracker& operator=(const WorkerTracker&) = delete;

    // Runs `job`, which must not throw, on a parked thread or a new detached one. Throws
    // std::system_error when no thread can be started; the job is then not run.
    void run(std::function<void()> job);
    // Commands started and not yet ended.
    int running() const;
    // True when no command runs any more; gives up after `timeout`.
    bool waitIdle(std::chrono::milliseconds timeout);

private:
    void threadLoop(std::function<void()> job);
    // Wakes the parked threads so they end; true once no thread is left (at most `timeout`).
    bool retireThreads(std::chrono::milliseconds timeout);

    mutable std::mutex _mutex;
    std::condition_variable _idle;     // _running dropped to 0
    std::condition_variable _work;     // a job was handed over, or retiring
    std::condition_variable _gone;     // a thread ended
    std::deque<std::function<void()>> _handoff;
    int _running = 0;
    int _threads = 0;
    int _parked = 0;
    bool _retiring = false;
};

}  // namespace orvvpp
