// Runs each command on a thread of its own and counts them so that the teardown can wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace orvvpp {

// Shared by the main thread and the workers; everything below is guarded by _mutex.
// A thread that has finished its command stays parked for IDLE_KEEP and takes the next
// command started meanwhile, which saves starting a thread per command. A command is never
// queued behind another: it goes to a parked thread or gets a new one at once. The thread
// parked last is woken first, so a steady load keeps few threads busy and the others end.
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
    // A parked thread: its own wake-up, so that a hand-over wakes exactly that thread.
    struct Parked {
        std::condition_variable wake;
        std::function<void()> job;  // set by run(), taken by the thread
    };

    void threadLoop(std::function<void()> job);
    // Wakes the parked threads so they end; true once no thread is left (at most `timeout`).
    bool retireThreads(std::chrono::milliseconds timeout);

    mutable std::mutex _mutex;
    std::condition_variable _idle;     // _running dropped to 0
    std::condition_variable _gone;     // a thread ended
    std::vector<Parked*> _parked;      // on the parked threads' stacks; the last parked at the back
    int _running = 0;
    int _threads = 0;
    bool _retiring = false;
};

}  // namespace orvvpp
