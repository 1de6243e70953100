// Runs each command on a worker thread and counts them so that the teardown can wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace orvvpp {

// Shared by the main thread and the workers; everything below is guarded by _mutex.
// A thread that has finished its command stays parked for IDLE_KEEP and takes the next
// command started meanwhile, which saves starting a thread per command. The thread parked
// last is woken first, so a steady load keeps few threads busy and the others end. A command
// goes to a parked thread or a new one at once while fewer than MAX_THREADS run; beyond that
// it waits, in order, for the next thread that finishes. Every thread costs its stack and a
// share of malloc's arenas, and with that many commands in flight the machine is busy, not
// waiting: more threads would only add memory. Should no command end for STALL_WAIT while one
// waits (every thread blocked, e.g. on a logger that never answers), a watcher starts one more
// thread for it, one per STALL_WAIT, so that blocked commands never hold up the rest.
class WorkerTracker {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds IDLE_KEEP{2000};
    static constexpr int MAX_THREADS = 32;
    static constexpr std::chrono::milliseconds STALL_WAIT{250};

    explicit WorkerTracker(int maxThreads = MAX_THREADS, std::chrono::milliseconds stallWait = STALL_WAIT);
    // Ends the parked threads (running commands must have ended, see waitIdle).
    virtual ~WorkerTracker();
    WorkerTracker(const WorkerTracker&) = delete;
    WorkerTracker& operator=(const WorkerTracker&) = delete;

    // Runs `job`, which must not throw, on a parked thread or a new detached one, or queues it
    // for the next free thread. Throws std::system_error when a new thread was needed and
    // could not be started; the job is then not run.
    void run(std::function<void()> job);
    // Commands started and not yet ended, those waiting for a thread included.
    int running() const;
    // True when no command runs any more; gives up after `timeout`.
    bool waitIdle(std::chrono::milliseconds timeout);
    // Threads that run commands, parked ones included (not the watcher).
    int threads() const;

private:
    // A parked thread: its own wake-up, so that a hand-over wakes exactly that thread.
    struct Parked {
        std::condition_variable wake;
        std::function<void()> job;  // set by run(), taken by the thread
    };
    struct Waiting {
        std::function<void()> job;
        Clock::time_point since;
    };

    // Runs `job`, if any, then the waiting commands, then parks.
    void threadLoop(std::function<void()> job);
    void watchLoop();
    // More commands wait than the threads just started will take.
    bool waitingForThread() const;
    // Starts a worker for the oldest waiting command; unlocks `lock` meanwhile. False (the
    // counts as before, the command still waiting) when no thread could be started.
    bool startForWaiting(std::unique_lock<std::mutex>& lock);
    void startWatcher(std::unique_lock<std::mutex>& lock);
    // Wakes the parked threads and the watcher so they end; true once no thread is left
    // (at most `timeout`).
    bool retireThreads(std::chrono::milliseconds timeout);

    const int _maxThreads;
    const std::chrono::milliseconds _stallWait;

    mutable std::mutex _mutex;
    std::condition_variable _idle;    // _running dropped to 0
    std::condition_variable _watch;   // a command waits for a thread, or retiring
    std::condition_variable _gone;    // a thread ended
    std::vector<Parked*> _parked;     // on the parked threads' stacks; the last parked at the back
    std::deque<Waiting> _waiting;     // beyond the cap, oldest first; empty while a thread is parked
    Clock::time_point _lastProgress;  // a command ended, or the watcher started a thread
    int _running = 0;
    int _workers = 0;   // worker threads alive (the watcher apart: _watching)
    int _starting = 0;  // workers started for a waiting command that have not taken one yet
    bool _watching = false;
    bool _watcherIdle = false;  // the watcher waits for a command to wait
    bool _retiring = false;
};

}  // namespace orvvpp
