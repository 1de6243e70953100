// Worker threads: every command runs at once on a thread of its own up to the cap, beyond it
// in order on the next free one, finished threads are reused, blocked threads do not hold up
// the others, and the teardown's wait sees every command.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "WorkerTracker.h"

using orvvpp::WorkerTracker;

namespace {

constexpr std::chrono::seconds DEADLINE{10};

// Jobs that wait until `count` of them run at the same time: they can only all end when
// none was queued behind another.
class Rendezvous {
public:
    explicit Rendezvous(int count) : _count(count) {}
    bool arriveAndWait() {
        std::unique_lock<std::mutex> lock(_mutex);
        ++_arrived;
        _cv.notify_all();
        return _cv.wait_for(lock, DEADLINE, [this] { return _arrived >= _count; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    int _count;
    int _arrived = 0;
};

TEST(WorkerTrackerTest, CommandsRunAtOnceEvenWhenThreadsAreParked) {
    WorkerTracker workers;
    for (int round = 0; round < 2; ++round) {  // the second round finds parked threads
        Rendezvous all(4);
        std::atomic<int> met{0};
        for (int i = 0; i < 4; ++i) {
            workers.run([&all, &met] {
                if (all.arriveAndWait()) {
                    ++met;
                }
            });
        }
        ASSERT_TRUE(workers.waitIdle(DEADLINE));
        EXPECT_EQ(met.load(), 4) << "round " << round;
        EXPECT_EQ(workers.running(), 0);
    }
}

TEST(WorkerTrackerTest, AFinishedThreadTakesTheNextCommand) {
    WorkerTracker workers;
    std::mutex mutex;
    std::set<std::thread::id> ids;
    for (int i = 0; i < 5; ++i) {
        workers.run([&] {
            std::lock_guard<std::mutex> lock(mutex);
            ids.insert(std::this_thread::get_id());
        });
        ASSERT_TRUE(workers.waitIdle(DEADLINE));
    }
    // Each command started after the one before had ended, within IDLE_KEEP of it.
    EXPECT_EQ(ids.size(), 1u);
}

TEST(WorkerTrackerTest, WaitIdleGivesUpOnACommandThatDoesNotEnd) {
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    auto workers = std::make_unique<WorkerTracker>();
    workers->run([&gate] { std::lock_guard<std::mutex> pass(gate); });

    EXPECT_FALSE(workers->waitIdle(std::chrono::milliseconds(50)));
    EXPECT_EQ(workers->running(), 1);
    closed.unlock();
    EXPECT_TRUE(workers->waitIdle(DEADLINE));
    workers.reset();  // retires the parked thread; a sanitizer would report a late touch
}

// A gate that jobs wait at until the test opens it (or DEADLINE passes).
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> lock(_mutex);
        _cv.wait_for(lock, DEADLINE, [this] { return _open; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(_mutex);
        _open = true;
        _cv.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _open = false;
};

bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + DEADLINE;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Never a thread beyond the cap for commands that do end: no stall start within the test.
constexpr std::chrono::minutes NO_STALL{10};

TEST(WorkerTrackerTest, CommandsBeyondTheCapWaitAndRunInOrder) {
    for (const int cap : {1, 3}) {
        SCOPED_TRACE(cap);
        WorkerTracker workers(cap, NO_STALL);
        Gate gate;
        std::mutex mutex;
        std::vector<int> order;
        for (int i = 0; i < cap; ++i) {
            workers.run([&gate] { gate.pass(); });
        }
        for (int i = 0; i < 20; ++i) {
            workers.run([&, i] {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(i);
            });
        }
        EXPECT_EQ(workers.threads(), cap);
        EXPECT_EQ(workers.running(), cap + 20);
        gate.open();
        ASSERT_TRUE(workers.waitIdle(DEADLINE));
        EXPECT_LE(workers.threads(), cap);
        ASSERT_EQ(order.size(), 20u);
        if (cap == 1) {
            for (int i = 0; i < 20; ++i) {
                EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
            }
        }
    }
}

TEST(WorkerTrackerTest, BlockedThreadsDoNotHoldUpTheCommandsBehindThem) {
    WorkerTracker workers(2, std::chrono::milliseconds(10));
    Gate gate;
    std::atomic<int> done{0};
    workers.run([&gate] { gate.pass(); });
    workers.run([&gate] { gate.pass(); });
    for (int i = 0; i < 3; ++i) {
        workers.run([&done] { ++done; });
    }
    // Both threads stay blocked: the waiting commands get threads of their own.
    EXPECT_TRUE(eventually([&] { return done.load() == 3 && workers.running() == 2; }));
    EXPECT_GT(workers.threads(), 2);
    gate.open();
    EXPECT_TRUE(workers.waitIdle(DEADLINE));
}

TEST(WorkerTrackerTest, TeardownEndsWithCommandsWaitingBehindABlockedOne) {
    Gate gate;
    std::atomic<int> done{0};
    auto workers = std::make_unique<WorkerTracker>(1, NO_STALL);
    workers->run([&gate] { gate.pass(); });
    for (int i = 0; i < 5; ++i) {
        workers->run([&done] { ++done; });
    }
    // The teardown's first wait gives up while the commands wait; they still all run.
    EXPECT_FALSE(workers->waitIdle(std::chrono::milliseconds(20)));
    EXPECT_EQ(workers->running(), 6);
    gate.open();
    ASSERT_TRUE(workers->waitIdle(DEADLINE));
    EXPECT_EQ(done.load(), 5);
    workers.reset();  // retires the worker and the watcher; a sanitizer would report a late touch
}

}  // namespace
