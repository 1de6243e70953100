// Worker threads: every command runs at once on a thread of its own, finished threads are
// reused, and the teardown's wait sees every command.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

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

}  // namespace
