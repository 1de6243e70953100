// The worker's execution with retries and its output delivery.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CommandLogLines.h"
#include "ctrl/CommandRunner.h"
#include "TestSupport.h"

using orvvpp::ctrl::CommandRunner;
using orvvpp::data::SettingData;
using vppcmd_test::CapturedLog;
using vppcmd_test::TempDir;

namespace {

// A command whose attempts give scripted results; a result of 99 throws instead.
class ScriptedCommand : public orvvpp::command::MessageTypeBase {
public:
    // The two flags of the base decide whether `execCommand` and `getOutputData` count as present
    // in the command.
    ScriptedCommand(std::vector<int32_t> results, bool execution, bool output, std::string text = "{}",
                    bool outputThrows = false)
        : MessageTypeBase(picojson::object{}, "Scripted"), _results(std::move(results)), _text(std::move(text)),
          _outputThrows(outputThrows) {
        _hasExecution = execution;
        _hasOutput = output;
    }
    int32_t execCommand() override {
        // The index stops at the last result, so {7} yields 7 on every attempt. `calls` counts
        // every attempt, including the ones that throw.
        const int32_t r = _results[std::min<std::size_t>(calls++, _results.size() - 1)];
        if (r == 99) {
            throw std::runtime_error("device gone");
        }
        return r;
    }
    std::string getOutputData() override {
        if (_outputThrows) {
            throw std::runtime_error("bad output");
        }
        return _text;
    }
    // Public so that a test can read how many attempts the runner made.
    std::size_t calls = 0;

private:
    std::vector<int32_t> _results;
    std::string _text;
    bool _outputThrows;
};

// The results a runner hands over, in their order.
class CollectingSink : public orvvpp::ctrl::ResultSink {
public:
    void publish(std::string text) override { texts.push_back(std::move(text)); }
    std::vector<std::string> texts;
};

class CommandRunnerTest : public ::testing::Test {
protected:
    // Deleting the settings singleton keeps one test's retry setting from carrying into the next.
    void TearDown() override { SettingData::deleteInstance(); }
    // Writes settings with `exec_retry_num` set to `num` and a retry wait of 100 through
    // `useSettings`. Each case calls this before building its runner from
    // `SettingData::getInstance()`.
    void retries(int num) {
        vppcmd_test::useSettings(dir, R"({"cmd_substrate_code":"true","cmd_ssid_generater":"true",)"
                                      R"("exec_param":{"exec_retry_num":)" +
                                          std::to_string(num) + R"(,"exec_retry_wait_interval":100}})");
    }
    // Lines are compared whole after `linesWithoutNumbers`, which is why the retry constants carry
    // "[CommandRunner.cpp]" with no line number.
    std::size_t count(const std::string& text) const {
        const auto lines = vppcmd_test::linesWithoutNumbers(log);
        return std::count(lines.begin(), lines.end(), text);
    }

    CapturedLog log;
    TempDir dir;
    CollectingSink sink;
};

const std::string RETRY_1 = "D : [CommandRunner.cpp]    !!!!! EXECUTE !!!!! : retry count -> 1";
const std::string RETRY_2 = "D : [CommandRunner.cpp]    !!!!! EXECUTE !!!!! : retry count -> 2";

}  // namespace

TEST_F(CommandRunnerTest, RetriesUpToTheConfiguredAttempts) {
    struct Case {
        int retryNum;
        std::vector<int32_t> results;
        std::size_t calls;
        int32_t last;
        std::size_t retryLines;
    };
    // Worked through: for {3, {1, 1, 0}}, attempt one fails, attempt two fails and logs retry 1,
    // and attempt three succeeds and logs retry 2, returning 0. For {2, {99}}, both attempts
    // throw, and -1 is what comes back for a throwing last attempt.
    const Case cases[] = {
        {3, {7}, 3, 7, 2},        // always failing: three calls, retry lines 1 and 2
        {1, {7}, 1, 7, 0},        // one attempt only
        {0, {7}, 1, 7, 0},        // the first attempt is always made
        {-4, {7}, 1, 7, 0},       //
        {3, {0}, 1, 0, 0},        // success at once: no retry line
        {3, {1, 1, 0}, 3, 0, 2},  // success at the third attempt
        {3, {99, 0}, 2, 0, 1},    // a throwing attempt counts as a failure
        {2, {99}, 2, -1, 1},      //
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retryNum);
        retries(c.retryNum);
        // Cleared per case so that each case's retry lines are counted on their own.
        log.clear();
        ScriptedCommand cmd(c.results, true, false);
        CommandRunner runner(*SettingData::getInstance(), log.logger());
        EXPECT_EQ(runner.execute(cmd), c.last);
        EXPECT_EQ(cmd.calls, c.calls);
        EXPECT_EQ(count(RETRY_1), c.retryLines >= 1 ? 1u : 0u);
        EXPECT_EQ(count(RETRY_2), c.retryLines >= 2 ? 1u : 0u);
    }
    // The log line of a throwing attempt names the command and the exception text.
    EXPECT_TRUE(log.contains("Exception in execCommand : name -> Scripted : device gone"));
}

TEST_F(CommandRunnerTest, DeliversNonEmptyOutputOnly) {
    retries(1);
    CommandRunner runner(*SettingData::getInstance(), log.logger());
    struct Case {
        bool output;
        std::string text;
        bool throws;
        std::string queued;
        std::string line;
    };
    // Empty output and throwing output both publish nothing and log "Hello did not send"; with the
    // output flag off, the text is never read.
    const Case cases[] = {
        {true, R"({"a":1})", false, R"({"a":1})", R"(D : [CommandRunner.cpp]    !!!!! RESULT !!!!! : result str -> {"a":1})"},
        {true, "", false, "", "D : [CommandRunner.cpp]    !!!!! RESULT !!!!! : Hello did not send"},
        {false, "ignored", false, "", "D : [CommandRunner.cpp]    !!!!! RESULT !!!!! : no output in the command"},
        {true, "x", true, "", "D : [CommandRunner.cpp]    !!!!! RESULT !!!!! : Hello did not send"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        log.clear();
        // Execution is off, because only delivery is under test here.
        ScriptedCommand cmd({0}, false, c.output, c.text, c.throws);
        sink.texts.clear();
        runner.deliver(sink, cmd);
        EXPECT_EQ(sink.texts, c.queued.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.queued});
        EXPECT_THAT(vppcmd_test::linesWithoutNumbers(log), ::testing::Contains(c.line));
    }
    EXPECT_TRUE(log.contains("Exception in getOutputData : name -> Scripted : bad output"));
}
