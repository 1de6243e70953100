// The main thread's wait: woken by the served signals and by notify(), by nothing else.
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "proc/MainWait.h"

namespace {

using orvvpp::proc::MainWait;
using namespace std::chrono_literals;

bool blockedInThisThread(int signalNumber) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, signalNumber) == 1;
}

TEST(MainWait, SleepsToTheDeadlineWhenNothingHappens) {
    MainWait wait;
    ASSERT_TRUE(wait.open());
    int signalNumber = 0;
    const auto deadline = MainWait::Clock::now() + 200ms;
    EXPECT_EQ(wait.waitUntil(deadline, signalNumber), MainWait::Woken::Deadline);
    EXPECT_GE(MainWait::Clock::now(), deadline);
    EXPECT_EQ(signalNumber, 0);
}

TEST(MainWait, NotifyFromAnotherThreadEndsTheWaitAndIsConsumed) {
    MainWait wait;
    ASSERT_TRUE(wait.open());
    std::thread other([&wait] {
        std::this_thread::sleep_for(50ms);
        wait.notify();
        wait.notify();
    });
    int signalNumber = 0;
    EXPECT_EQ(wait.waitUntil(MainWait::Clock::time_point::max(), signalNumber), MainWait::Woken::Notified);
    other.join();
    // Both notifications came before this wait (or were merged into the first): none is left.
    wait.waitUntil(MainWait::Clock::now() + 50ms, signalNumber);
    EXPECT_EQ(wait.waitUntil(MainWait::Clock::now() + 50ms, signalNumber), MainWait::Woken::Deadline);
}

TEST(MainWait, NotifyBeforeTheWaitIsNotLost) {
    MainWait wait;
    ASSERT_TRUE(wait.open());
    wait.notify();
    int signalNumber = 0;
    EXPECT_EQ(wait.waitUntil(MainWait::Clock::now() + 10s, signalNumber), MainWait::Woken::Notified);
}

TEST(MainWait, ServedSignalsAreTakenByTheWaitAndOutrankANotification) {
    for (const int sent : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) {
        MainWait wait;
        ASSERT_TRUE(wait.open());
        wait.notify();
        // Process-directed, as kill(1) sends it; without the block it would end the test.
        ASSERT_EQ(kill(getpid(), sent), 0);
        // A long start polls the stop descriptor: only a stop may make it readable, and polling
        // leaves the signal to the wait.
        pollfd stop{wait.stopDescriptor(), POLLIN, 0};
        EXPECT_EQ(poll(&stop, 1, 0), MainWait::isStopSignal(sent) ? 1 : 0) << sent;
        int signalNumber = 0;
        EXPECT_EQ(wait.waitUntil(MainWait::Clock::now() + 10s, signalNumber), MainWait::Woken::Signal);
        EXPECT_EQ(signalNumber, sent);
        EXPECT_EQ(MainWait::isStopSignal(sent), sent == SIGTERM || sent == SIGINT);
    }
}

TEST(MainWait, ThreadsStartedAfterOpenInheritTheBlockAndCloseRestoresTheMask) {
    ASSERT_FALSE(blockedInThisThread(SIGTERM));
    {
        MainWait wait;
        ASSERT_TRUE(wait.open());
        EXPECT_TRUE(blockedInThisThread(SIGTERM));
        bool inherited = false;
        std::thread later([&inherited] { inherited = blockedInThisThread(SIGINT) && blockedInThisThread(SIGTERM); });
        later.join();
        EXPECT_TRUE(inherited);
    }
    EXPECT_FALSE(blockedInThisThread(SIGTERM));
    EXPECT_FALSE(blockedInThisThread(SIGINT));
}

}  // namespace
