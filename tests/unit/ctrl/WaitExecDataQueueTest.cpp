// The wait queue: hello ack and stop decisions, rejection, the bounded hand-out and the
// periodic entries whose previous run still executes.
#include <atomic>
#include <ctime>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "WaitQueueTexts.h"
#include "wire/JsonParse.h"
#include "ctrl/WaitExecDataQueue.h"

namespace {

using orvvpp::ctrl::ExecuteData;
using orvvpp::ctrl::WaitExecDataQueue;
using Decision = orvvpp::ctrl::WaitExecDataQueue::Decision;
using orvvpp::data::PeriodicData;
using orvvpp::data::RunMark;

using vppcmd_test::entry;
using vppcmd_test::fakeNow;
using vppcmd_test::g_now;
using vppcmd_test::oneShot;
using vppcmd_test::periodic;
const std::string kHello = entry(R"("type":"hello","commandtype":"hello","command":"","period":60)");

class WaitQueue : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1000;
        PeriodicData::setTimeSource(&fakeNow);
        _queue.init();
    }
    void TearDown() override { PeriodicData::setTimeSource(nullptr); }

    // The texts handed out; their runs end at once, as if each worker had finished.
    std::vector<std::string> takeDue(int32_t bound) {
        std::vector<RunMark> runs;
        return takeDueKeepingRuns(bound, runs);
    }

    // The texts handed out; the marks of their runs are added to `runs`, which keeps them going.
    std::vector<std::string> takeDueKeepingRuns(int32_t bound, std::vector<RunMark>& runs) {
        std::vector<ExecuteData> list;
        list.emplace_back("left over");
        const int32_t taken = _queue.getExecuteData(list, bound);
        EXPECT_EQ(taken, static_cast<int32_t>(list.size()));
        std::vector<std::string> texts;
        for (ExecuteData& item : list) {
            texts.push_back(item.message);
            runs.push_back(std::move(item.run));
        }
        return texts;
    }

    vppcmd_test::CapturedLog _log;
    WaitExecDataQueue _queue;
};

TEST_F(WaitQueue, StoredEntryLogsAddLinesAndCounts) {
    EXPECT_EQ(_queue.add(oneShot(1)), Decision::stored);
    EXPECT_EQ(_queue.size(), 1u);
    const auto lines = _log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("D : [WaitExecDataQueue.cpp:", 0), 0u);
    EXPECT_NE(lines[0].find("]  in addPeriodicData"), std::string::npos);
    EXPECT_NE(lines[1].find("] in addPeriodicData : end"), std::string::npos);
}

TEST_F(WaitQueue, HelloAckRemovesOnlyTheHellos) {
    _queue.add(kHello);
    _queue.add(periodic(3, 30));
    _queue.add(kHello);
    EXPECT_EQ(_queue.add(entry(R"("commandtype":"hello ack")")), Decision::helloAckApplied);
    EXPECT_EQ(takeDue(10), std::vector<std::string>{periodic(3, 30)});
    EXPECT_EQ(_queue.size(), 1u);
}

struct StopCase {
    const char* name;
    std::string stop;
    Decision decision;
    std::vector<std::string> left;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class WaitQueueStop : public WaitQueue, public ::testing::WithParamInterface<StopCase> {};

TEST_P(WaitQueueStop, RemovesWhatTheStopNames) {
    const StopCase& c = GetParam();
    for (const std::string& text : {oneShot(7), periodic(8, 60), periodic(7, 60), oneShot(9)}) {
        _queue.add(text);
    }
    EXPECT_EQ(_queue.add(c.stop), c.decision);
    EXPECT_EQ(takeDue(10), c.left);
    const bool clears = c.left.empty();
    EXPECT_EQ(_log.count("] in clearAllPeriodicData"), clears ? 2u : 0u);
    EXPECT_EQ(_log.count("] in clearAllPeriodicData : end"), clears ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, WaitQueueStop,
    ::testing::Values(StopCase{"TargetAll", entry(R"("commandtype":"stop","target":"all","number":8)"),
                               Decision::stopAll, {}},
                      StopCase{"Number", entry(R"("commandtype":"stop","number":7)"), Decision::stopByNumber,
                               {periodic(8, 60), oneShot(9)}},
                      StopCase{"Bare", entry(R"("commandtype":"stop")"), Decision::bareStop, {}},
                      // The target number decides nothing: without a number of its own this stops all.
                      StopCase{"TargetNumberOnly", entry(R"("commandtype":"stop","target":7)"),
                               Decision::bareStop, {}}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

TEST_F(WaitQueue, RejectedMessagesAreNotStored) {
    for (const std::string& text : {std::string("not json"), std::string("[1]"),
                                    entry(R"("commandtype":"WriteToEchonetDevice","period":30)"),
                                    entry(R"("commandtype":"ReadFromEchonetDevice","period":"abc")"),
                                    entry(R"("commandtype":"ReadFromEchonetDevice","period":-5)")}) {
        EXPECT_EQ(_queue.add(text), Decision::rejected) << text;
    }
    EXPECT_EQ(_queue.size(), 0u);
    EXPECT_EQ(_log.count("addPeriodicData"), 0u);
}

TEST_F(WaitQueue, BoundLimitsTheHandOutAndKeepsTheRest) {
    for (int n : {1, 2, 3}) {
        _queue.add(oneShot(n));
    }
    EXPECT_TRUE(takeDue(0).empty());
    EXPECT_TRUE(takeDue(-1).empty());
    EXPECT_EQ(_queue.size(), 3u);
    EXPECT_EQ(takeDue(1), std::vector<std::string>{oneShot(1)});
    EXPECT_EQ(_queue.size(), 2u);
    EXPECT_EQ(takeDue(5), (std::vector<std::string>{oneShot(2), oneShot(3)}));
    EXPECT_EQ(_queue.size(), 0u);
}

// The bytes the queue reports follow every way an entry leaves it; at a stop the one-shot
// entries are handed out (to be answered) and the periodic ones stay.
TEST_F(WaitQueue, BytesFollowEachWayOutAndAStopTakesTheOneShots) {
    const std::vector<std::string> texts = {oneShot(1), periodic(2, 60), oneShot(3), oneShot(4), periodic(5, 60)};
    std::size_t all = 0;
    for (const std::string& text : texts) {
        _queue.add(text);
        all += text.size();
    }
    EXPECT_EQ(_queue.bytes(), all);
    EXPECT_EQ(takeDue(1), std::vector<std::string>{oneShot(1)});
    all -= oneShot(1).size();
    EXPECT_EQ(_queue.bytes(), all);
    _queue.removeByNumber(4);
    all -= oneShot(4).size();
    EXPECT_EQ(_queue.bytes(), all);

    const std::vector<ExecuteData> taken = _queue.takeUnstarted();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].message, oneShot(3));
    EXPECT_NE(taken[0].parsed, nullptr);
    EXPECT_EQ(_queue.size(), 2u);
    EXPECT_EQ(_queue.bytes(), periodic(2, 60).size() + periodic(5, 60).size());
    _queue.clearAllPeriodicData();
    EXPECT_EQ(_queue.bytes(), 0u);
}

// A one-shot text goes out parsed already, so the worker does not parse it again; a periodic
// entry's runs each parse their own (a command takes its tree apart).
TEST_F(WaitQueue, OneShotGoesOutParsedAndPeriodicAsText) {
    _queue.add(oneShot(1));
    _queue.add(periodic(2, 60));
    std::vector<ExecuteData> list;
    ASSERT_EQ(_queue.getExecuteData(list, 5), 2);
    ASSERT_NE(list[0].parsed, nullptr);
    picojson::value expected;
    ASSERT_TRUE(orvvpp::wire::parseJson(oneShot(1), expected).empty());
    EXPECT_EQ(*list[0].parsed, expected);
    EXPECT_EQ(list[1].parsed, nullptr);
    g_now += 60;
    ASSERT_EQ(_queue.getExecuteData(list, 5), 1);
    EXPECT_EQ(list[0].parsed, nullptr);
}

TEST_F(WaitQueue, PeriodicBeyondTheBoundStaysDue) {
    _queue.add(oneShot(1));
    _queue.add(periodic(2, 60));
    EXPECT_EQ(takeDue(1), std::vector<std::string>{oneShot(1)});
    EXPECT_EQ(takeDue(1), std::vector<std::string>{periodic(2, 60)});
    EXPECT_EQ(_queue.size(), 1u);
}

TEST_F(WaitQueue, PeriodicRunsAtOnceThenEveryPeriodAfterHandOut) {
    _queue.add(periodic(4, 60));
    EXPECT_EQ(takeDue(5).size(), 1u);
    g_now = 1030;
    EXPECT_TRUE(takeDue(5).empty());
    g_now = 1060;
    EXPECT_EQ(takeDue(5).size(), 1u);
    g_now = 1119;
    EXPECT_TRUE(takeDue(5).empty());
    g_now = 1125;
    EXPECT_EQ(takeDue(5).size(), 1u);
    EXPECT_EQ(_queue.size(), 1u);
}

struct InFlightCase {
    const char* name;
    std::string text;
    const char* number;
};

void PrintTo(const InFlightCase& c, std::ostream* os) { *os << c.name; }

class WaitQueueInFlight : public WaitQueue, public ::testing::WithParamInterface<InFlightCase> {};

const std::string kSkipWarning = "W : [WaitExecDataQueue.cpp:";
const std::string kSkipText = "]  skip periodic command : previous run still running : number -> ";

// A stalled run skips the due times that fall while it executes, one warning each; once
// it ends, the entry runs again at its next due time, counted from the last skip.
TEST_P(WaitQueueInFlight, PeriodicEntryIsNotHandedOutWhileItsRunExecutes) {
    const InFlightCase& c = GetParam();
    _queue.add(c.text);
    std::vector<RunMark> stalled;
    EXPECT_EQ(takeDueKeepingRuns(5, stalled), std::vector<std::string>{c.text});
    ASSERT_EQ(stalled.size(), 1u);
    EXPECT_TRUE(stalled[0].marksARun());

    g_now = 1001;
    EXPECT_TRUE(takeDue(5).empty());
    // One-shot commands are not held back by it.
    _queue.add(oneShot(5));
    EXPECT_EQ(takeDue(5), std::vector<std::string>{oneShot(5)});
    g_now = 1002;
    EXPECT_TRUE(takeDue(5).empty());
    EXPECT_EQ(_log.count(kSkipWarning), 2u);
    EXPECT_EQ(_log.count(kSkipText + c.number), 2u);

    // The worker ends the run on its own thread.
    std::thread([run = std::move(stalled[0])] {}).join();
    EXPECT_TRUE(takeDue(5).empty());
    g_now = 1003;
    EXPECT_EQ(takeDue(5), std::vector<std::string>{c.text});
    g_now = 1004;
    EXPECT_EQ(takeDue(5), std::vector<std::string>{c.text});
    EXPECT_EQ(_log.count(kSkipWarning), 2u);
    EXPECT_EQ(_queue.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, WaitQueueInFlight,
    ::testing::Values(InFlightCase{"PeriodicRead", periodic(4, 1), "4"},
                      InFlightCase{"Hello", entry(R"("type":"hello","commandtype":"hello","command":"","period":1)"),
                                   "-1"}),
    [](const ::testing::TestParamInfo<InFlightCase>& info) { return info.param.name; });

// A skipped entry does not use up the bound: the due entries after it are handed out.
TEST_F(WaitQueue, SkippedEntryLeavesItsPlaceInTheBoundToOthers) {
    _queue.add(periodic(1, 1));
    std::vector<RunMark> stalled;
    EXPECT_EQ(takeDueKeepingRuns(1, stalled).size(), 1u);
    g_now = 1001;
    _queue.add(oneShot(2));
    EXPECT_EQ(takeDue(1), std::vector<std::string>{oneShot(2)});
}

TEST_F(WaitQueue, StopRemovesAnEntryWhoseRunExecutes) {
    _queue.add(periodic(7, 1));
    std::vector<RunMark> running;
    EXPECT_EQ(takeDueKeepingRuns(5, running).size(), 1u);
    EXPECT_EQ(_queue.add(entry(R"("commandtype":"stop","number":7)")), Decision::stopByNumber);
    EXPECT_EQ(_queue.size(), 0u);
    running.clear();
    g_now = 1001;
    EXPECT_TRUE(takeDue(5).empty());
    EXPECT_EQ(_log.count(kSkipWarning), 0u);
}

// The mark moves with the run; only the last holder ends it, and ending it twice is harmless.
// The store's record rides with a one-shot command only, and a stop gives back the records of
// what it removed unanswered.
TEST_F(WaitQueue, RecordsRideWithOneShotsAndAStopGivesThemBack) {
    bool recorded = false;
    _queue.add(oneShot(1), nullptr, nullptr, 11, &recorded);
    EXPECT_TRUE(recorded);
    _queue.add(periodic(2, 5), nullptr, nullptr, 12, &recorded);
    EXPECT_FALSE(recorded) << "a periodic entry is not kept";
    _queue.add(oneShot(3), nullptr, nullptr, 13, &recorded);
    EXPECT_TRUE(recorded);
    _queue.add(entry(R"("commandtype":"stop","number":3)"));
    EXPECT_EQ(_queue.takeForgottenRecords(), std::vector<std::uint64_t>{13});
    EXPECT_TRUE(_queue.takeForgottenRecords().empty());

    std::vector<ExecuteData> list;
    _queue.getExecuteData(list, 10);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].record, 11u);
    EXPECT_EQ(list[1].record, 0u) << "the periodic run";
    _queue.add(oneShot(4), nullptr, nullptr, 14, &recorded);
    _queue.add(entry(R"("commandtype":"stop","target":"all")"));
    EXPECT_EQ(_queue.takeForgottenRecords(), std::vector<std::uint64_t>{14});
}

TEST(RunMarkTest, OnlyTheLastHolderEndsTheRun) {
    vppcmd_test::CapturedLog log;
    PeriodicData entry(periodic(3, 1));
    EXPECT_FALSE(entry.isRunning());
    RunMark first = entry.startRun();
    const PeriodicData copy = entry;
    EXPECT_TRUE(copy.isRunning());
    {
        RunMark moved = std::move(first);
        EXPECT_FALSE(first.marksARun());
        first = RunMark();
        EXPECT_TRUE(entry.isRunning());
    }
    EXPECT_FALSE(entry.isRunning());
    EXPECT_FALSE(copy.isRunning());

    RunMark older = entry.startRun();
    PeriodicData other(periodic(4, 1));
    older = other.startRun();
    EXPECT_FALSE(entry.isRunning());
    EXPECT_TRUE(other.isRunning());
    EXPECT_FALSE(RunMark().marksARun());
}

}  // namespace
