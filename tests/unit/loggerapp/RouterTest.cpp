// The Router: dispatch by command name, unknown commands refused, answers counted per command.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "front/RefusalCode.h"
#include "loggerapp/Router.h"

namespace {

using orvvpp::front::Completion;
using orvvpp::front::Request;
using orvvpp::front::Response;
using orvvpp::loggerapp::Router;

// Builds a request with only its command set, which is all the router dispatches on.
Request named(const std::string& command) {
    Request request;
    request.command = command;
    return request;
}

// Both routes call their completion before returning, so the answers arrive inside handle, in call
// order.
TEST(Router, DispatchesByCommandAndCountsOutcomes) {
    Router router;
    std::vector<std::string> seen;
    router.add("Read", [&seen](Request request, Completion done) {
        seen.push_back(request.command);
        done(Response::success({{"1", "0x01"}}));
    });
    router.add("Write", [](Request, Completion done) { done(Response::failure("TIMEOUT")); });
    std::vector<Response> answers;
    // Wraps the collecting lambda in a Completion; the second call builds an equal one inline.
    const auto collect = Completion([&answers](Response r) { answers.push_back(r); });
    router.handle(named("Read"), collect);
    router.handle(named("Write"), Completion([&answers](Response r) { answers.push_back(r); }));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[0].succeeded());
    EXPECT_EQ(answers[1].code, "TIMEOUT");
    // seen shows that the Write request never reached the Read route.
    EXPECT_EQ(seen, std::vector<std::string>{"Read"});
    // snapshot maps each command to its succeeded and failed counts and to its failures per code.
    const auto counts = router.counts().snapshot();
    EXPECT_EQ(counts.at("Read").succeeded, 1u);
    EXPECT_EQ(counts.at("Write").failed, 1u);
    EXPECT_EQ(counts.at("Write").failures.at("TIMEOUT"), 1u);
}

// Names that no route holds share one count, so a flood of made-up names cannot grow the table.
TEST(Router, UnknownCommandsAreRefusedAndCountedTogether) {
    Router router;
    std::vector<Response> answers;
    // ReadFromEchonetDevice is unknown here too, because this router has no routes.
    for (const char* name : {"Nope", "AlsoNope", "ReadFromEchonetDevice"}) {
        router.handle(named(name), Completion([&answers](Response r) { answers.push_back(r); }));
    }
    ASSERT_EQ(answers.size(), 3u);
    for (const auto& answer : answers) {
        EXPECT_EQ(answer.code, orvvpp::front::code::UNKNOWN_COMMAND);
    }
    const auto counts = router.counts().snapshot();
    // All three names fold into the single OTHER_COMMANDS row.
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts.at(Router::OTHER_COMMANDS).failed, 3u);
}

// A route that loses its completion still answers, and is counted as a failure.
TEST(Router, ARouteThatDropsItsCompletionAnswersInternalError) {
    Router router;
    // The route returns without ever calling its completion.
    router.add("Lost", [](Request, Completion) {});
    std::vector<Response> answers;
    router.handle(named("Lost"), Completion([&answers](Response r) { answers.push_back(r); }));
    // By the time handle returns, exactly one answer has arrived.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].code, orvvpp::front::code::INTERNAL_ERROR);
    EXPECT_EQ(router.counts().snapshot().at("Lost").failed, 1u);
}

}  // namespace
