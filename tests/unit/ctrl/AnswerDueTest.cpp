// The duty to answer a taken command, through the wait queue to the hand-out: ended once by
// the path that answers, and by the fallback when a path forgets it.
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "ctrl/ExecuteData.h"
#include "ctrl/WaitExecDataQueue.h"

namespace {

using orvvpp::ctrl::ExecuteData;
using orvvpp::ctrl::WaitExecDataQueue;
using orvvpp::data::AnswerDue;
using orvvpp::data::PeriodicData;

std::time_t fixedNow() { return 1000; }

std::string entry(const std::string& members) { return "{\"order\":[{" + members + "}]}"; }
std::string read(int number, const std::string& more = "") {
    return entry("\"commandtype\":\"ReadFromEchonetDevice\",\"number\":" + std::to_string(number) + more);
}

// Records the texts whose duty ended in the fallback.
class RecordingFallback : public AnswerDue::Fallback {
public:
    void unanswered(const std::string& message, const orvvpp::wire::CommandElement&,
                    std::uint64_t record) noexcept override {
        texts.push_back(message);
        records.push_back(record);
    }
    std::vector<std::string> texts;
    std::vector<std::uint64_t> records;
};

class AnswerDueTest : public ::testing::Test {
protected:
    void SetUp() override {
        PeriodicData::setTimeSource(&fixedNow);
        _queue.init();
    }
    void TearDown() override { PeriodicData::setTimeSource(nullptr); }

    // Adds `text` with a fresh duty; true when the duty came back still owed (a rejection).
    bool addOwed(const std::string& text) {
        AnswerDue answer(&_fallback);
        std::string rejected;
        _queue.add(text, nullptr, &rejected, 0, nullptr, &answer);
        const bool owed = answer.owed();
        answer.answered();
        return owed;
    }

    vppcmd_test::CapturedLog _log;
    RecordingFallback _fallback;
    WaitExecDataQueue _queue;
};

TEST_F(AnswerDueTest, OnlyARejectedCommandComesBackOwedFromTheWaitQueue) {
    struct Case {
        const char* name;
        std::string text;
        bool owed;
    };
    for (const Case& c : std::vector<Case>{
             {"kept one-shot", read(1), false},
             {"kept periodic", read(2, ",\"period\":5"), false},
             {"negative period", read(3, ",\"period\":-5"), true},
             {"period no number", read(4, ",\"period\":\"abc\""), true},
             {"write with a period", entry(R"("commandtype":"WriteToEchonetDevice","number":5,"period":3)"), true},
             {"stop", entry(R"("commandtype":"stop","number":99)"), false},
             {"hello ack", entry(R"("commandtype":"hello ack")"), false},
             {"no command element", entry(R"("number":6)"), false},
             {"not json", "{", false}}) {
        EXPECT_EQ(addOwed(c.text), c.owed) << c.name;
    }
    // The kept ones owe their answer in the queue; nothing reached the fallback.
    EXPECT_TRUE(_fallback.texts.empty());
}

TEST_F(AnswerDueTest, AStopHandsBackTheCommandsItRemovedBeforeTheirFirstRun) {
    addOwed(read(7));
    addOwed(read(7, ",\"period\":5"));
    addOwed(read(8));
    addOwed(entry(R"("commandtype":"stop","number":7)"));
    std::vector<ExecuteData> stopped = _queue.takeStopped();
    ASSERT_EQ(stopped.size(), 2u);
    EXPECT_TRUE(stopped[0].answer.owed());
    EXPECT_TRUE(stopped[1].answer.owed());
    EXPECT_TRUE(_queue.takeStopped().empty());

    // One answered by its path; the other forgotten: the fallback answers it, once.
    stopped[0].answer.answered();
    stopped.clear();
    EXPECT_EQ(_fallback.texts, std::vector<std::string>{read(7, ",\"period\":5")});

    // The one left runs: its hand-out carries the duty.
    std::vector<ExecuteData> due;
    ASSERT_EQ(_queue.getExecuteData(due, 5), 1);
    EXPECT_TRUE(due[0].answer.owed());
    due[0].answer.answered();
}

TEST_F(AnswerDueTest, APeriodicCommandOwesItsAnswerUntilItsFirstRunOnly) {
    addOwed(read(9, ",\"period\":1"));
    std::vector<ExecuteData> due;
    ASSERT_EQ(_queue.getExecuteData(due, 5), 1);
    EXPECT_TRUE(due[0].answer.owed());
    due[0].answer.answered();
    due.clear();
    // A stop before the first run of another: handed out unstarted, owed; the one that ran is not.
    addOwed(read(10, ",\"period\":1"));
    std::vector<ExecuteData> unstarted = _queue.takeUnstarted();
    ASSERT_EQ(unstarted.size(), 1u);
    EXPECT_NE(unstarted[0].message.find("\"number\":10"), std::string::npos);
    EXPECT_TRUE(unstarted[0].answer.owed());
    unstarted[0].answer.answered();
    EXPECT_EQ(_queue.periodicCount(), 1u);
}

TEST_F(AnswerDueTest, AHolderThatGoesWithItsDutyOwedAnswersThroughTheFallbackOnce) {
    {
        AnswerDue answer(&_fallback);
        PeriodicData original(read(11));
        original.owe(answer);
        EXPECT_FALSE(answer.owed());
        const PeriodicData copy = original;  // a copy is no second message
        EXPECT_FALSE(copy.owesAnswer());
        ExecuteData moved(original.getMessage(), {}, nullptr, 42, original.takeAnswer());
        ExecuteData again(std::move(moved));
        EXPECT_FALSE(original.owesAnswer());
    }
    EXPECT_EQ(_fallback.texts, std::vector<std::string>{read(11)});
    EXPECT_EQ(_fallback.records, std::vector<std::uint64_t>{42});
}

}  // namespace
