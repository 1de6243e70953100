// The refusal log: a line per refusal up to the bound, the rest counted and named with the next line.
#include <chrono>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "front/RefusalCode.h"
#include "front/RefusalLog.h"

namespace {

using namespace std::chrono_literals;
using orvvpp::front::RefusalLog;
using orvvpp::front::Request;
using orvvpp::front::Response;

TEST(RefusalLog, LimitsLinesPerWindowAndCountsTheRest) {
    std::ostringstream out;
    auto logger = std::make_shared<spdlog::logger>("refusals", std::make_shared<spdlog::sinks::ostream_sink_st>(out));
    logger->set_pattern("%v");
    // At most two lines per 1000 ms window.
    RefusalLog log(logger, 2, 1000ms);
    Request request;
    request.command = "ReadFromEchonetDevice";
    const Response refusal = Response::failure(orvvpp::front::code::BAD_FIELD, "epc");
    // The times are placed one hour after the clock's epoch, so every one used here differs from a
    // default time_point.
    const auto start = RefusalLog::Clock::time_point() + 1h;
    EXPECT_TRUE(log.refused(request, refusal, start));
    EXPECT_TRUE(log.refused(request, refusal, start + 10ms));
    // The third and fourth refusals in the same window exceed the bound of 2. They return false
    // and are counted, not logged.
    EXPECT_FALSE(log.refused(request, refusal, start + 20ms));
    EXPECT_FALSE(log.refused(request, refusal, start + 30ms));
    EXPECT_EQ(log.suppressed(), 2u);
    // start + 1000 ms opens a new window. This refusal is logged with the two counted ones named
    // after it, and the count goes back to 0.
    EXPECT_TRUE(log.refused(request, refusal, start + 1000ms));
    EXPECT_EQ(log.suppressed(), 0u);
    const std::string text = out.str();
    // BAD_FIELD refusals are answered with HTTP 200, and the line says so.
    EXPECT_NE(text.find("refused ReadFromEchonetDevice : BAD_FIELD epc (HTTP 200)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("; 2 more refusals not logged"), std::string::npos) << text;
}

}  // namespace
