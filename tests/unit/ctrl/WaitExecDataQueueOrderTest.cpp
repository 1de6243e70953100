// The wait queue's indexes: due entries go out in arrival order whatever their due times, the
// counts and the due check follow every way in and out, and a stop finds indexed entries.
#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "WaitQueueTexts.h"
#include "ctrl/WaitExecDataQueue.h"

namespace {

using orvvpp::ctrl::ExecuteData;
using orvvpp::ctrl::WaitExecDataQueue;
using orvvpp::data::PeriodicData;

using vppcmd_test::entry;
using vppcmd_test::fakeNow;
using vppcmd_test::g_now;
using vppcmd_test::oneShot;
using vppcmd_test::periodic;

class WaitQueueOrder : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1000;
        PeriodicData::setTimeSource(&fakeNow);
        _queue.init();
    }
    void TearDown() override { PeriodicData::setTimeSource(nullptr); }

    // The texts handed out; their runs end at once.
    std::vector<std::string> takeDue(int32_t bound) {
        std::vector<ExecuteData> list;
        _queue.getExecuteData(list, bound);
        std::vector<std::string> texts;
        for (const ExecuteData& item : list) {
            texts.push_back(item.message);
        }
        return texts;
    }

    void expectCounts(std::size_t oneShots, std::size_t periodic) {
        EXPECT_EQ(_queue.oneShotCount(), oneShots);
        EXPECT_EQ(_queue.periodicCount(), periodic);
        EXPECT_EQ(_queue.size(), oneShots + periodic);
    }

    vppcmd_test::CapturedLog _log;
    WaitExecDataQueue _queue;
};

// Neither the due time nor a reschedule changes an entry's place: 2, held back by the bound, is
// due before 1, which has run once more since 2 came; 3 came after both. The entries held back
// by the bound go first next time.
TEST_F(WaitQueueOrder, DueEntriesGoOutInArrivalOrder) {
    _queue.add(periodic(1, 5));
    _queue.add(periodic(2, 100));
    EXPECT_EQ(takeDue(1), std::vector<std::string>{periodic(1, 5)});
    g_now = 1005;
    _queue.add(oneShot(3));
    EXPECT_EQ(takeDue(5), (std::vector<std::string>{periodic(1, 5), periodic(2, 100), oneShot(3)}));

    g_now = 1105;
    _queue.add(oneShot(4));
    EXPECT_EQ(takeDue(1), std::vector<std::string>{periodic(1, 5)});
    _queue.add(oneShot(5));
    EXPECT_EQ(takeDue(5), (std::vector<std::string>{periodic(2, 100), oneShot(4), oneShot(5)}));
    expectCounts(0, 2);
}

TEST_F(WaitQueueOrder, PendingAndCountsFollowEachWayInAndOut) {
    EXPECT_FALSE(_queue.pending().waiting);
    EXPECT_FALSE(_queue.pending().due);
    _queue.add(periodic(1, 60));
    _queue.add(oneShot(2));
    _queue.add(periodic(3, 30));
    expectCounts(1, 2);
    EXPECT_TRUE(_queue.pending().due);
    EXPECT_EQ(takeDue(5).size(), 3u);
    expectCounts(0, 2);
    EXPECT_TRUE(_queue.pending().waiting);
    EXPECT_FALSE(_queue.pending().due);
    g_now = 1029;
    EXPECT_FALSE(_queue.pending().due);
    g_now = 1030;
    EXPECT_TRUE(_queue.pending().due);

    _queue.add(oneShot(4));
    _queue.add(periodic(5, 60));
    _queue.add(entry(R"("commandtype":"stop","number":3)"));
    expectCounts(1, 2);
    EXPECT_EQ(_queue.takeUnstarted().size(), 1u);
    expectCounts(0, 2);
    EXPECT_TRUE(_queue.pending().due);
    _queue.clearAllPeriodicData();
    expectCounts(0, 0);
    EXPECT_FALSE(_queue.pending().waiting);
}

// A stop finds the entry in either index: one not due, one due but held back by the bound. What
// is left still goes out in order (a stale index entry would hand out freed memory).
TEST_F(WaitQueueOrder, StopsRemoveEntriesFromEitherIndex) {
    _queue.add(periodic(1, 60));
    _queue.add(oneShot(2));
    _queue.add(periodic(3, 5));
    _queue.add(oneShot(4));
    EXPECT_EQ(takeDue(4).size(), 4u);
    g_now = 1060;
    EXPECT_EQ(takeDue(1), std::vector<std::string>{periodic(1, 60)});  // 3 is due and held back
    _queue.add(oneShot(5));
    _queue.add(entry(R"("commandtype":"stop","number":3)"));
    _queue.removeByNumber(1);
    expectCounts(1, 0);
    EXPECT_EQ(takeDue(5), std::vector<std::string>{oneShot(5)});
    g_now = 1200;
    EXPECT_TRUE(takeDue(5).empty());
    EXPECT_FALSE(_queue.pending().waiting);
}

// An entry found due but held back, then the clock set back: it waits for its time again.
TEST_F(WaitQueueOrder, ClockSetBackTakesBackADueTime) {
    _queue.add(oneShot(1));
    _queue.add(periodic(2, 60));
    EXPECT_EQ(takeDue(1), std::vector<std::string>{oneShot(1)});
    g_now = 900;
    EXPECT_TRUE(takeDue(5).empty());
    EXPECT_FALSE(_queue.pending().due);
    g_now = 1000;
    EXPECT_EQ(takeDue(5), std::vector<std::string>{periodic(2, 60)});
}

}  // namespace
