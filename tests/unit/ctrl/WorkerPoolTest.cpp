// Worker pool: commands run at once up to max_workers, beyond it they wait in order, never
// more threads than the bound, one line on reaching it and one on leaving it, and a stop
// that drops the waiting commands and ends with no thread left.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "ctrl/WorkerPool.h"

using orvvpp::ctrl::WorkerPool;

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

TEST(WorkerPoolTest, CommandsRunAtOnceUpToTheBoundAlsoOnIdleThreads) {
    WorkerPool workers(4);
    for (int round = 0; round < 2; ++round) {  // the second round finds idle threads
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
        EXPECT_EQ(workers.threads(), 4);
    }
}

TEST(WorkerPoolTest, AFinishedThreadTakesTheNextCommand) {
    WorkerPool workers;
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

TEST(WorkerPoolTest, BeyondTheBoundCommandsWaitInOrderOnNoMoreThreads) {
    for (const int bound : {1, 3}) {
        SCOPED_TRACE(bound);
        WorkerPool workers(bound);
        Gate gate;
        std::mutex mutex;
        std::vector<int> order;
        std::atomic<int> now{0};
        std::atomic<int> peak{0};
        auto count = [&now, &peak] {
            const int running = ++now;
            int seen = peak.load();
            while (running > seen && !peak.compare_exchange_weak(seen, running)) {
            }
        };
        for (int i = 0; i < bound; ++i) {
            workers.run([&] {
                count();
                gate.pass();
                --now;
            });
        }
        ASSERT_TRUE(eventually([&workers, bound] { return workers.running() == bound; }));
        for (int i = 0; i < 40; ++i) {
            workers.run([&, i] {
                count();
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    order.push_back(i);
                }
                std::this_thread::yield();
                --now;
            });
        }
        EXPECT_EQ(workers.threads(), bound);
        EXPECT_EQ(workers.waiting(), 40u);
        gate.open();
        ASSERT_TRUE(workers.waitIdle(DEADLINE));
        EXPECT_LE(workers.threads(), bound);
        EXPECT_LE(peak.load(), bound);
        ASSERT_EQ(order.size(), 40u);
        if (bound == 1) {
            // One thread takes them one after the other: exactly in the order given.
            for (int i = 0; i < 40; ++i) {
                EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
            }
        }
    }
}

TEST(WorkerPoolTest, ReachingAndLeavingTheBoundIsLoggedOnceEach) {
    std::ostringstream out;
    auto logger = std::make_shared<spdlog::logger>("pool-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    logger->set_pattern("%L %v");
    logger->set_level(spdlog::level::trace);
    {
        WorkerPool workers(2, logger);
        Gate gate;
        workers.run([&gate] { gate.pass(); });
        workers.run([&gate] { gate.pass(); });
        ASSERT_TRUE(eventually([&workers] { return workers.running() == 2; }));
        for (int i = 0; i < 5; ++i) {
            workers.run([] {});
        }
        gate.open();
        ASSERT_TRUE(workers.waitIdle(DEADLINE));
        // The line on leaving comes when a thread finds nothing to do.
        ASSERT_TRUE(eventually([&logger, &out] {
            logger->flush();
            return out.str().find("free again") != std::string::npos;
        }));
    }
    logger->flush();
    const std::string text = out.str();
    const std::string reached = "all 2 worker threads busy : commands wait for a free one -> 1\n";
    const std::string cleared = "a worker thread is free again : commands that waited -> 5\n";
    ASSERT_NE(text.find("W [WorkerPool.cpp:"), std::string::npos) << text;
    EXPECT_NE(text.find(reached), std::string::npos) << text;
    EXPECT_NE(text.find(cleared), std::string::npos) << text;
    EXPECT_EQ(text.find("busy"), text.rfind("busy")) << text;
    EXPECT_EQ(text.find("free again"), text.rfind("free again")) << text;
}

TEST(WorkerPoolTest, StopDropsTheWaitingCommandsAndEndsWithNoThreadLeft) {
    Gate gate;
    std::atomic<int> ran{0};
    auto workers = std::make_unique<WorkerPool>(2);
    workers->run([&gate] { gate.pass(); });
    workers->run([&gate] { gate.pass(); });
    for (int i = 0; i < 5; ++i) {
        workers->run([&ran] { ++ran; });
    }
    // Both blocked jobs have started (a loaded machine may take a while to run the threads).
    ASSERT_TRUE(eventually([&workers] { return workers->busy() == 2; }));
    // A stop's wait that gives up sees the two still running.
    EXPECT_FALSE(workers->waitIdle(std::chrono::milliseconds(20)));
    EXPECT_EQ(workers->stop(), 5u);
    EXPECT_EQ(workers->running(), 2);
    EXPECT_EQ(workers->waiting(), 0u);
    workers->run([&ran] { ++ran; });  // after the stop: never run
    EXPECT_EQ(workers->waiting(), 0u);
    gate.open();
    ASSERT_TRUE(workers->waitIdle(DEADLINE));
    // No idle wait after a stop: both threads end at once.
    EXPECT_TRUE(eventually([&workers] { return workers->threads() == 0; }));
    EXPECT_EQ(ran.load(), 0);
    workers.reset();  // a sanitizer would report a thread that touched it later
}

TEST(WorkerPoolTest, WaitIdleGivesUpOnACommandThatDoesNotEnd) {
    Gate gate;
    auto workers = std::make_unique<WorkerPool>();
    workers->run([&gate] { gate.pass(); });
    EXPECT_FALSE(workers->waitIdle(std::chrono::milliseconds(50)));
    EXPECT_EQ(workers->running(), 1);
    gate.open();
    EXPECT_TRUE(workers->waitIdle(DEADLINE));
    workers.reset();
}

}  // namespace

namespace {

int processThreads() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST(WorkerPoolTest, AJobThatOutlastsTheDestructorEndsOnTheSharedStateNotFreedMemory) {
    // A sanitizer starts a thread of its own with the first other thread.
    std::thread([] {}).join();
    const int before = processThreads();
    auto gate = std::make_shared<Gate>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    {
        WorkerPool workers(1, nullptr, std::chrono::milliseconds(20));
        workers.run([gate, ended] {
            gate->pass();
            ended->store(true);
        });
        ASSERT_TRUE(eventually([&workers] { return workers.busy() == 1; }));
    }  // gives up waiting for the blocked job
    gate->open();
    ASSERT_TRUE(eventually([&ended] { return ended->load(); }));
    // Under ASan, a thread that touched the destroyed pool after its job is reported here.
    if (VPPCMD_UNDER_EMULATOR) {
        GTEST_SKIP() << "under qemu the process's thread count includes the emulator's own threads";
    }
    EXPECT_TRUE(eventually([before] { return processThreads() == before; }));
}

TEST(WorkerPoolTest, ALiveChangeOfTheBoundStartsWaitingJobsAndRetiresExtraThreads) {
    Gate gate;
    WorkerPool workers(1);
    for (int i = 0; i < 3; ++i) {
        workers.run([&gate] { gate.pass(); });
    }
    ASSERT_TRUE(eventually([&workers] { return workers.busy() == 1; }));
    EXPECT_EQ(workers.waiting(), 2u);
    workers.setMaxWorkers(3);
    EXPECT_TRUE(eventually([&workers] { return workers.busy() == 3 && workers.waiting() == 0; }));
    workers.setMaxWorkers(1);
    gate.open();
    ASSERT_TRUE(workers.waitIdle(DEADLINE));
    EXPECT_TRUE(eventually([&workers] { return workers.threads() == 1; }));
    EXPECT_EQ(workers.maxWorkers(), 1);
}

}  // namespace
