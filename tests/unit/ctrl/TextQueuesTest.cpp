// The receive, execute and output queues: order, log lines, empty pops, concurrent pushes.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "ctrl/OutputDataQueue.h"
#include "ctrl/ReceiveDataQueue.h"

namespace {

using orvvpp::ctrl::OutputDataQueue;
using orvvpp::ctrl::ReceiveDataQueue;

// The lines that `pop` wrote, in order, with the "[file:line]" part cut out.
std::vector<std::string> popLines(const vppcmd_test::CapturedLog& log, const std::string& file) {
    // Keeps only the debug lines from `file` that carry a count, cutting everything up to the
    // first ']', which drops the line number but keeps the leading spaces of the message.
    std::vector<std::string> found;
    for (const std::string& line : log.lines()) {
        const std::string prefix = "D : [" + file + ":";
        if (line.rfind(prefix, 0) == 0 && line.find("cnt -> ") != std::string::npos) {
            found.push_back(line.substr(line.find(']') + 1));
        }
    }
    return found;
}

// Turns whatever `pop` returns into a std::string before it is compared.
std::string textOf(std::string text) { return text; }

// Pops on an empty queue give "" and log nothing. Each pop of a held text logs the count including
// the text popped, so three pushes log 3, then 2, then 1.
template <typename Queue>
void expectCountedPopsInOrder(const std::string& file, const std::string& popText) {
    vppcmd_test::CapturedLog log;
    Queue queue;
    queue.init();
    EXPECT_EQ(textOf(queue.pop()), "");
    EXPECT_TRUE(log.lines().empty());

    for (const std::string text : {"first", "second", "third"}) {
        // A push that is accepted returns 0.
        EXPECT_EQ(queue.push(text), 0);
    }
    EXPECT_EQ(textOf(queue.pop()), "first");
    EXPECT_EQ(textOf(queue.pop()), "second");
    EXPECT_EQ(textOf(queue.pop()), "third");
    EXPECT_EQ(popLines(log, file), (std::vector<std::string>{popText + "3", popText + "2", popText + "1"}));

    log.clear();
    EXPECT_EQ(textOf(queue.pop()), "");
    EXPECT_TRUE(log.lines().empty());
}

TEST(ReceiveQueue, PopsInOrderWithCountedLines) {
    expectCountedPopsInOrder<ReceiveDataQueue>("ReceiveDataQueue.cpp", "  recv queue : have Receive Data cnt -> ");
}

TEST(ReceiveQueue, PushWritesNoLineAndIsEmptyFollowsTheContent) {
    vppcmd_test::CapturedLog log;
    ReceiveDataQueue queue;
    queue.init();
    EXPECT_TRUE(queue.isEmpty());
    queue.push("{}");
    EXPECT_FALSE(queue.isEmpty());
    EXPECT_TRUE(log.lines().empty());
    queue.pop();
    EXPECT_TRUE(queue.isEmpty());
}

TEST(OutputQueue, RefusesEmptyTextAndPopsWithoutLines) {
    vppcmd_test::CapturedLog log;
    OutputDataQueue queue;
    queue.init();
    EXPECT_EQ(queue.pop(), "");
    // An empty text is refused with 1, logs nothing and leaves the queue empty.
    EXPECT_EQ(queue.push(""), 1);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(queue.pop(), "");

    EXPECT_EQ(queue.push("a"), 0);
    EXPECT_EQ(queue.push("b"), 0);
    // Each accepted push writes one debug line, while the pops below write none.
    EXPECT_EQ(log.count("D : [OutputDataQueue.cpp:"), 2u);
    EXPECT_EQ(log.count("]  output que : add Execute Quere"), 2u);
    log.clear();
    EXPECT_EQ(queue.pop(), "a");
    EXPECT_EQ(queue.pop(), "b");
    EXPECT_EQ(queue.pop(), "");
    EXPECT_TRUE(log.lines().empty());
}

// While nothing drains it, the queue keeps its bounds in count and in bytes: the oldest go,
// counted, with one warning a second, and the drops left untold are told when asked.
TEST(OutputQueue, BoundedPushDropsTheOldestBeyondCountOrBytes) {
    struct Case {
        const char* name;
        std::size_t count;
        std::size_t bytes;
        std::vector<std::string> pushed;
        std::vector<std::string> kept;
    };
    // Worked through for the bytes case: "aa" and "bb" take 4 of 5 bytes, so "cc" drops "aa", and
    // "dd" drops "bb", leaving "cc" and "dd". In the last case, "cccccc" (6 bytes, over the bound
    // of 3) pushes out "a" and "b" but is itself kept.
    for (const Case& c : std::vector<Case>{
             {"within both", 3, 100, {"a", "b", "c"}, {"a", "b", "c"}},
             {"beyond the count", 2, 100, {"a", "b", "c", "d"}, {"c", "d"}},
             {"beyond the bytes", 10, 5, {"aa", "bb", "cc", "dd"}, {"cc", "dd"}},
             {"one larger than the bytes stays alone", 10, 3, {"a", "b", "cccccc"}, {"cccccc"}},
         }) {
        vppcmd_test::CapturedLog log;
        OutputDataQueue queue;
        queue.init();
        queue.setBounds(c.count, c.bytes);
        for (const std::string& text : c.pushed) {
            queue.pushBounded(text);
        }
        std::vector<std::string> kept;
        // Draining stops at the first empty text, which works because every pushed text here is
        // non-empty.
        for (std::string text = queue.pop(); !text.empty(); text = queue.pop()) {
            kept.push_back(text);
        }
        EXPECT_EQ(kept, c.kept) << c.name;
        const std::size_t dropped = c.pushed.size() - c.kept.size();
        EXPECT_EQ(queue.dropped(), dropped) << c.name;
        // The first drops are told at once, the later ones within the second when asked.
        queue.reportDropped();
        std::size_t told = 0;
        for (const std::string& line : log.lines()) {
            const std::size_t at = line.find("oldest dropped -> ");
            if (at != std::string::npos) {
                // 18 is the length of "oldest dropped -> "; the number after it is added to the
                // total told.
                told += std::stoul(line.substr(at + 18));
            }
        }
        EXPECT_EQ(told, dropped) << c.name;
        const std::size_t warnings = log.count("W : [OutputDataQueue.cpp:");
        EXPECT_EQ(warnings == 0, dropped == 0) << c.name;
        // At most one warning at the first drop and one more from `reportDropped`.
        EXPECT_LE(warnings, 2u) << c.name;
    }
}

// Texts pushed by several threads at once all arrive whole, each thread's in its own order.
template <typename Queue>
void expectConcurrentPushesKeepEveryText() {
    vppcmd_test::CapturedLog log;
    Queue queue;
    queue.init();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&queue, t] {
            for (int i = 0; i < kPerThread; ++i) {
                queue.push(std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(64, 'x'));
            }
        });
    }
    // The main thread pops while the workers push, as the main loop does.
    std::vector<int> next(kThreads, 0);
    int received = 0;
    // Each text must carry the next index expected for its thread, so a lost, doubled, reordered
    // or torn text fails. The ASSERT inside the lambda leaves only the lambda.
    auto drain = [&] {
        for (std::string text = queue.pop(); !text.empty(); text = queue.pop()) {
            const auto colon = text.find(':');
            const int t = std::stoi(text.substr(0, colon));
            ASSERT_EQ(text, std::to_string(t) + ":" + std::to_string(next[t]) + ":" + std::string(64, 'x'));
            ++next[t];
            ++received;
        }
    };
    // Popping goes on while the threads are still pushing, until every text has arrived or
    // `waitFor` gives up.
    EXPECT_TRUE(vppcmd_test::waitFor([&] {
        drain();
        return received == kThreads * kPerThread;
    }));
    for (auto& thread : threads) {
        thread.join();
    }
    // A last drain after the joins picks up anything pushed after the wait ended.
    drain();
    EXPECT_EQ(received, kThreads * kPerThread);
}

TEST(OutputQueue, ConcurrentPushesLoseNothing) { expectConcurrentPushesKeepEveryText<OutputDataQueue>(); }

TEST(ReceiveQueue, ConcurrentPushesLoseNothing) { expectConcurrentPushesKeepEveryText<ReceiveDataQueue>(); }

}  // namespace
