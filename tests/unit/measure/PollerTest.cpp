// The poller against scripted sources: latest values, a failed read keeping the last good one,
// a point never read left out.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "measure/Poller.h"

namespace {

using namespace orvvpp::measure;
using namespace std::chrono_literals;

// Answers each read with the next scripted result (nullopt: a failed read), at once, from
// its own thread as a device service would.
class ScriptedSource : public MeasurementSource {
public:
    explicit ScriptedSource(std::deque<std::optional<std::vector<uint8_t>>> script) : _script(std::move(script)) {}
    void read(Result result) override {
        std::optional<std::vector<uint8_t>> next;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_script.empty()) {
                return;  // never answers: the point stays busy
            }
            next = _script.front();
            _script.pop_front();
        }
        std::thread([result, next] { result(next); }).detach();
    }
    std::string describe() const override { return "scripted"; }

private:
    std::mutex _mutex;
    std::deque<std::optional<std::vector<uint8_t>>> _script;
};

MeasurementPoint point(const std::string& id, std::shared_ptr<MeasurementSource> source) {
    MeasurementPoint p;
    p.id = id;
    p.name = "name " + id;
    p.unit = "W";
    p.branch = "1";
    p.device = "2";
    p.decoding = Decoding{false, 2, 1.0};
    p.interval = 20ms;
    p.source = std::move(source);
    return p;
}

template <typename Condition>
bool waitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(PollerTest, AFailedReadKeepsTheLastGoodValueAndANeverReadPointIsLeftOut) {
    auto good = std::make_shared<ScriptedSource>(std::deque<std::optional<std::vector<uint8_t>>>{
        std::vector<uint8_t>{0x00, 0x64}, std::nullopt, std::nullopt});
    auto never = std::make_shared<ScriptedSource>(std::deque<std::optional<std::vector<uint8_t>>>{
        std::nullopt, std::vector<uint8_t>{0x01}, std::nullopt});
    auto logger = std::make_shared<spdlog::logger>("poller-test", std::make_shared<spdlog::sinks::null_sink_mt>());
    Poller poller({point("101", good), point("301", never)}, logger);
    poller.start();
    // Three answers each: the last two of "101" and all of "301" failed (one byte is too short).
    ASSERT_TRUE(waitFor([&] { return poller.latest().goodReads() + poller.latest().failedReads() >= 6; }));
    poller.stop();
    const auto records = poller.latest().snapshot();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, "101");
    EXPECT_EQ(records[0].value, "100");
    EXPECT_EQ(records[0].name, "name 101");
    EXPECT_TRUE(std::regex_match(records[0].time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << records[0].time;
    EXPECT_EQ(poller.latest().goodReads(), 1u);
    EXPECT_EQ(poller.latest().neverRead(), 1u);
}

}  // namespace
