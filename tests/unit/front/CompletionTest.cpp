// The answer desk: only the first answer counts, and a dropped request is answered anyway.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "front/Completion.h"
#include "front/RefusalCode.h"

namespace {

using orvvpp::front::Completion;
using orvvpp::front::Response;

// Copies share one answered flag. The copy's answer counts, and the original's later call returns
// false and is dropped.
TEST(Completion, OnlyTheFirstCallAnswers) {
    std::vector<std::string> answers;
    Completion done([&answers](Response r) { answers.push_back(r.succeeded() ? "ok" : r.code); });
    Completion copy = done;
    EXPECT_TRUE(copy(Response::success()));
    EXPECT_FALSE(done(Response::failure("TIMEOUT")));
    EXPECT_TRUE(done.done());
    EXPECT_EQ(answers, std::vector<std::string>{"ok"});
}

// When the last copy goes without an answer, the callback gets INTERNAL_ERROR exactly once, even
// though two copies existed.
TEST(Completion, ADroppedRequestIsAnsweredInternalError) {
    std::vector<std::string> answers;
    {
        Completion done([&answers](Response r) { answers.push_back(r.code); });
        Completion copy = done;
    }
    EXPECT_EQ(answers, std::vector<std::string>{orvvpp::front::code::INTERNAL_ERROR});
}

// Eight threads each call their own copy at once, and only one answer reaches the callback.
TEST(Completion, ManyThreadsOneAnswer) {
    std::atomic<int> answers{0};
    Completion done([&answers](Response) { ++answers; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([done] { done(Response::success()); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(answers.load(), 1);
}

}  // namespace
