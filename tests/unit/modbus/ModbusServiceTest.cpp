// Unit tests of the Modbus service's queue, refusals and stop, on a real pseudo-terminal whose
// far end nobody answers.
#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modbus/ModbusService.h"

namespace orvvpp::modbus {
namespace {

using namespace std::chrono_literals;

// The ends of transactions as they come, from the service's threads.
class Ends {
public:
    // Each call returns a fresh callback that keeps only `this`, so an Ends must outlive every
    // transaction given one. Under the mutex the callback records the result and the id of the
    // thread it ran on, then wakes every waiter in waitFor.
    ModbusDone collector() {
        return [this](ModbusOutcome outcome) {
            std::lock_guard<std::mutex> lock(_mutex);
            _results.push_back(outcome.result);
            _threads.push_back(std::this_thread::get_id());
            _changed.notify_all();
        };
    }
    // Waits up to 20 s for at least `count` ends. If they do not come, the expectation fails but
    // the call still returns the ends gathered so far, so the counts that follow compare fewer
    // entries. The vector is returned by value, so ends that arrive later do not change what the
    // caller holds.
    std::vector<ModbusResult> waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(_mutex);
        EXPECT_TRUE(_changed.wait_for(lock, 20s, [&] { return _results.size() >= count; }));
        return _results;
    }
    // True when no recorded end ran on `other`, and also when nothing has been recorded yet. The
    // tests pass their own thread, so true means no end was delivered from inside transact itself.
    bool allOn(std::thread::id other) {
        std::lock_guard<std::mutex> lock(_mutex);
        for (const auto& id : _threads) {
            if (id == other) {
                return false;
            }
        }
        return true;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<ModbusResult> _results;
    std::vector<std::thread::id> _threads;
};

class ModbusServiceTest : public ::testing::Test {
protected:
    // A pty pair gives the service a real terminal device to open. The test never reads or writes
    // the master end, so a request sent on channel 1 gets no reply and ends after the 200 ms
    // response timeout. With queueMax 2, at most two requests can wait behind the one on the line.
    void SetUp() override {
        // openpty writes the slave's device name into this zeroed buffer, and that name becomes
        // channel 1's device.
        char name[128] = {};
        ASSERT_EQ(::openpty(&_master, &_slave, name, nullptr, nullptr), 0);
        ChannelPort port;
        port.channel = 1;
        port.serial.device = name;
        port.serial.baudRate = 115200;
        _settings.channels[1] = port;
        _settings.responseTimeout = 200ms;
        _settings.queueMax = 2;
    }
    // Each test's service is a local of the test body, so it is destroyed before both pty ends are
    // closed here.
    void TearDown() override {
        ::close(_slave);
        ::close(_master);
    }

    int _master = -1;
    int _slave = -1;
    ModbusSettings _settings;
};

// Six transactions go in: four valid reads on channel 1, a one-byte frame and a read on channel 7,
// which the settings never configure. Those last two are refused as BadFrame and NoChannel and
// never reach the queue.
TEST_F(ModbusServiceTest, RefusalsAndAFullQueueEndOnAModbusThread) {
    ModbusService service(_settings, nullptr);
    service.start();
    Ends ends;
    const Bytes read = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    // One on the line (no answer comes), two waiting, one beyond the queue.
    for (int i = 0; i < 4; ++i) {
        service.transact(1, 1, read, ends.collector());
    }
    service.transact(1, 1, Bytes{0x01}, ends.collector());
    service.transact(7, 1, read, ends.collector());
    // Six transactions were started, so six ends are expected.
    const auto results = ends.waitFor(6);
    const auto count = [&](ModbusResult r) { return std::count(results.begin(), results.end(), r); };
    // The line may or may not have taken the first from the queue when the third came.
    EXPECT_EQ(count(ModbusResult::Timeout) + count(ModbusResult::Overloaded), 4);
    // Two cases are possible. If the line has already taken the first read when the third arrives,
    // the queue holds reads two and three and only the fourth is Overloaded, giving 3 Timeout and
    // 1 Overloaded. Otherwise the queue fills at the third, giving 2 Timeout and 2 Overloaded. The
    // checks here hold in both cases.
    EXPECT_GE(count(ModbusResult::Timeout), 2);
    EXPECT_GE(count(ModbusResult::Overloaded), 1);
    EXPECT_EQ(count(ModbusResult::BadFrame), 1);
    EXPECT_EQ(count(ModbusResult::NoChannel), 1);
    // Refusals must also be delivered from a service thread, never on the caller's thread during
    // transact.
    EXPECT_TRUE(ends.allOn(std::this_thread::get_id()));
    const auto stats = service.stats();
    ASSERT_EQ(stats.size(), 1u);
    // Only transactions that reached the line are counted in the stats, and every one of them
    // timed out. Overloaded, BadFrame and NoChannel ends leave these counters untouched.
    EXPECT_EQ(stats[0].transactions, static_cast<std::uint64_t>(count(ModbusResult::Timeout)));
    EXPECT_EQ(stats[0].timeouts, stats[0].transactions);
}

// Ends is declared outside the block, so it outlives the service whose threads call its
// collectors. queueMax 8 keeps all three reads queued, so none of them can end Overloaded.
TEST_F(ModbusServiceTest, StopEndsWhatWaitsAsStopped) {
    Ends ends;
    _settings.queueMax = 8;
    {
        ModbusService service(_settings, nullptr);
        service.start();
        const Bytes read = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
        for (int i = 0; i < 3; ++i) {
            service.transact(1, 1, read, ends.collector());
        }
        service.stop();
        // This transaction is started after stop has returned, so it must end as Stopped without
        // being queued.
        service.transact(1, 1, read, ends.collector());
    }
    // Four ends are expected: three sent before stop and one after. The block has already closed,
    // so the service is gone by now.
    const auto results = ends.waitFor(4);
    // The one on the line when the stop came may have timed out; the rest never reach it.
    EXPECT_EQ(std::count(results.begin(), results.end(), ModbusResult::Stopped) +
                  std::count(results.begin(), results.end(), ModbusResult::Timeout),
              4);
    EXPECT_GE(std::count(results.begin(), results.end(), ModbusResult::Stopped), 3);
    // The end of the transaction sent after stop must come last, which means every earlier end was
    // delivered before or at it.
    EXPECT_EQ(results.back(), ModbusResult::Stopped);
}

TEST_F(ModbusServiceTest, APortThatIsNotThereFailsAtOnce) {
    // Opening this path fails, so the transaction ends as PortMissing at once instead of waiting
    // for a timeout, and the channel's portMissing counter counts it.
    _settings.channels[1].serial.device = "/nonexistent/ttyUSB7";
    ModbusService service(_settings, nullptr);
    service.start();
    Ends ends;
    service.transact(1, 1, Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, ends.collector());
    EXPECT_EQ(ends.waitFor(1), std::vector<ModbusResult>{ModbusResult::PortMissing});
    EXPECT_EQ(service.stats()[0].portMissing, 1u);
}

}  // namespace
}  // namespace orvvpp::modbus
