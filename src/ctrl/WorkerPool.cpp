// Worker threads: at most max_workers run jobs, further jobs wait in order for a free one.
#include "ctrl/WorkerPool.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "data/SettingKeys.h"
#include "wire/LogLocation.h"

namespace orvvpp::ctrl {

int WorkerPool::defaultMaxWorkers() { return data::settingKey(data::keys::max_workers).number; }

// Everything the threads touch. The pool and each thread hold it, so it lives as long as the
// last of them.
struct WorkerPool::Shared {
    explicit Shared(int bound, std::shared_ptr<spdlog::logger> log) : logger(std::move(log)), maxWorkers(bound) {}

    const std::shared_ptr<spdlog::logger> logger;  // immutable; thread-safe itself
    mutable std::mutex mutex;
    std::condition_variable work;     // a job queued, the bound changed, or stopping
    std::condition_variable changed;  // a job or a thread ended
    int maxWorkers;                           // guarded by mutex
    struct Job {
        std::function<void()> run;
        std::function<void()> dropped;
    };
    std::deque<Job> jobs;  // guarded by mutex, oldest first
    std::atomic<std::size_t> waiting{0};     // jobs.size(), stored under mutex
    std::atomic<int> busy{0};                // jobs running, changed under mutex
    int threads = 0;        // guarded by mutex
    int idle = 0;           // guarded by mutex: threads waiting for a job
    bool stopping = false;  // guarded by mutex
    bool atBound = false;   // guarded by mutex: jobs have waited since the bound was reached
    std::size_t waited = 0;  // guarded by mutex: jobs that waited since then
};

WorkerPool::WorkerPool(int maxWorkers, std::shared_ptr<spdlog::logger> logger,
                       std::chrono::milliseconds retireTimeout)
    : _shared(std::make_shared<Shared>(std::max(1, maxWorkers), std::move(logger))), _retireTimeout(retireTimeout) {}

WorkerPool::~WorkerPool() {
    stop();
    std::unique_lock<std::mutex> lock(_shared->mutex);
    _shared->changed.wait_for(lock, _retireTimeout, [this] { return _shared->threads == 0; });
}

void WorkerPool::run(std::function<void()> job, std::function<void()> dropped) {
    if (!job) {
        return;
    }
    Dispatch outcome;
    {
        std::lock_guard<std::mutex> lock(_shared->mutex);
        if (_shared->stopping) {
            return;
        }
        _shared->jobs.push_back(Shared::Job{std::move(job), std::move(dropped)});
        _shared->waiting.store(_shared->jobs.size());
        outcome = dispatch(_shared);
    }
    // Outside the lock, so that the woken thread does not wait for it at once, and so that a
    // slow log file never holds up the workers.
    if (outcome.wake) {
        _shared->work.notify_one();
    }
    if (!outcome.warning.empty() && _shared->logger) {
        _shared->logger->warn(DEZ_AT("  {}"), outcome.warning);
        _shared->logger->flush();
    }
}

WorkerPool::Dispatch WorkerPool::dispatch(const std::shared_ptr<Shared>& shared) {
    Dispatch outcome;
    Shared& s = *shared;
    if (s.jobs.size() <= static_cast<std::size_t>(s.idle)) {
        // An idle thread takes it, the oldest job first.
        outcome.wake = true;
        return outcome;
    }
    bool startFailed = false;
    while (s.threads < s.maxWorkers && s.jobs.size() > static_cast<std::size_t>(s.idle)) {
        try {
            // Under the lock, so that a failed start finds its job still last in the queue.
            std::thread([shared] { threadLoop(shared); }).detach();
            ++s.threads;
            ++s.idle;  // it takes a job as soon as it gets the lock
        } catch (...) {
            if (s.threads == 0) {
                s.jobs.pop_back();
                s.waiting.store(s.jobs.size());
                throw;
            }
            // The threads that run take it when they finish.
            startFailed = true;
            break;
        }
    }
    if (s.jobs.size() <= static_cast<std::size_t>(s.idle)) {
        return outcome;
    }
    ++s.waited;
    if (!s.atBound) {
        outcome.warning = startFailed ? "cannot start a worker thread beside the " + std::to_string(s.threads) +
                                            " running : commands wait for a free one -> " +
                                            std::to_string(s.jobs.size())
                                      : "all " + std::to_string(s.threads) +
                                            " worker threads busy : commands wait for a free one -> " +
                                            std::to_string(s.jobs.size());
    }
    s.atBound = true;
    return outcome;
}

void WorkerPool::threadLoop(const std::shared_ptr<Shared>& shared) {
    Shared& s = *shared;
    std::unique_lock<std::mutex> lock(s.mutex);
    --s.idle;  // counted idle by the start, so that no second thread is started for one job
    for (;;) {
        if (s.stopping || s.threads > s.maxWorkers) {
            break;
        }
        if (s.jobs.empty()) {
            if (s.atBound) {
                // A thread has nothing to do: the commands no longer wait.
                const std::size_t waited = s.waited;
                s.atBound = false;
                s.waited = 0;
                lock.unlock();
                if (s.logger) {
                    s.logger->info(DEZ_AT("  a worker thread is free again : commands that waited -> {}"),
                                   waited);
                }
                lock.lock();
                continue;
            }
            ++s.idle;
            const bool woken = s.work.wait_for(lock, IDLE_KEEP, [&s] {
                return !s.jobs.empty() || s.stopping || s.threads > s.maxWorkers;
            });
            --s.idle;
            if (!woken) {
                break;
            }
            continue;
        }
        std::function<void()> job = std::move(s.jobs.front().run);
        s.jobs.pop_front();
        s.waiting.store(s.jobs.size());
        s.busy.fetch_add(1);
        lock.unlock();
        job();
        job = nullptr;  // its captures (a run mark) end before the job counts as ended
        lock.lock();
        s.busy.fetch_sub(1);
        s.changed.notify_all();
    }
    --s.threads;
    s.changed.notify_all();
}

std::size_t WorkerPool::stop() {
    std::deque<Shared::Job> dropped;
    {
        std::lock_guard<std::mutex> lock(_shared->mutex);
        _shared->stopping = true;
        dropped.swap(_shared->jobs);
        _shared->waiting.store(0);
        _shared->work.notify_all();
        _shared->changed.notify_all();
    }
    // Outside the lock: the handlers may take locks of their own, and the jobs' run marks end
    // here.
    for (Shared::Job& job : dropped) {
        if (job.dropped) {
            job.dropped();
        }
    }
    return dropped.size();
}

void WorkerPool::setMaxWorkers(int maxWorkers) {
    Dispatch outcome;
    {
        std::lock_guard<std::mutex> lock(_shared->mutex);
        _shared->maxWorkers = std::max(1, maxWorkers);
        if (!_shared->stopping && !_shared->jobs.empty()) {
            outcome = dispatch(_shared);
        }
    }
    // Idle threads beyond a lowered bound end now; busy ones after their job.
    _shared->work.notify_all();
    if (!outcome.warning.empty() && _shared->logger) {
        _shared->logger->warn(DEZ_AT("  {}"), outcome.warning);
        _shared->logger->flush();
    }
}

int WorkerPool::maxWorkers() const {
    std::lock_guard<std::mutex> lock(_shared->mutex);
    return _shared->maxWorkers;
}

int WorkerPool::busy() const { return _shared->busy.load(); }

int WorkerPool::running() const { return _shared->busy.load(); }

std::size_t WorkerPool::waiting() const { return _shared->waiting.load(); }

int WorkerPool::threads() const {
    std::lock_guard<std::mutex> lock(_shared->mutex);
    return _shared->threads;
}

bool WorkerPool::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(_shared->mutex);
    return _shared->changed.wait_for(lock, timeout,
                                     [this] { return _shared->busy.load() == 0 && _shared->jobs.empty(); });
}

}  // namespace orvvpp::ctrl
