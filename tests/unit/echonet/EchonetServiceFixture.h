// The service's test fixture: the service on its own loopback subnet with two pinned objects of
// a scripted device, and the outcomes it hands back; run by the test's thread.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "UdpPeer.h"
#include "echonet/EchonetService.h"
#include "echonet/PropertyMap.h"

namespace orvvpp::echonet::test {

using namespace std::chrono_literals;

// Default bound for each wait on an outcome; a wait that runs out returns nullopt, so a lost
// outcome fails the test instead of hanging it.
constexpr auto WAIT = 5000ms;
constexpr uint32_t SOLAR = 0x027901;
constexpr uint32_t SOLAR2 = 0x027902;
// Tests address this object by "PV0001", while the settings pin it as "PV0001  " and the scripted
// device reports it with more trailing spaces; reads by KEY succeed only if the service takes
// these as one serial.
inline const DeviceKey KEY{SOLAR, 0x000005, "PV0001"};
inline const DeviceKey KEY2{SOLAR2, 0x000005, "PV0002"};

// The outcomes by request number, as the ECHONET thread hands them over.
class Outcomes {
public:
    // The callback stores the outcome under n and wakes every waiter. It captures this, so it may
    // only run while this Outcomes lives; TearDown stops the service before the fixture's members
    // go.
    Done slot(int n) {
        return [this, n](Outcome outcome) {
            std::lock_guard<std::mutex> lock(_mutex);
            _got.emplace(n, std::move(outcome));
            _changed.notify_all();
        };
    }
    // wait_for returns on time-out as well, so the lookup afterwards decides. With 0ms it only
    // reports what has already arrived.
    std::optional<Outcome> wait(int n, std::chrono::milliseconds within = WAIT) {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait_for(lock, within, [&] { return _got.count(n) > 0; });
        const auto it = _got.find(n);
        return it == _got.end() ? std::nullopt : std::optional<Outcome>(it->second);
    }
    // Checks without blocking.
    bool has(int n) {
        std::lock_guard<std::mutex> lock(_mutex);
        return _got.count(n) > 0;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    // A multimap, so a second outcome under the same number is kept rather than dropped; wait then
    // returns one of them.
    std::multimap<int, Outcome> _got;
};

// Each test on a loopback subnet of its own, so that tests run side by side.
inline std::string subnet() {
    // Shared by every test in the process, so each call gets the next third octet.
    static std::atomic<int> next{0};
    const int n = next++;
    // The second octet, 20 to 219, comes from the process id to keep parallel test processes
    // apart; the third cycles 1 to 250. For example, pid 1234 and the first call give "127.54.1.".
    return "127." + std::to_string(20 + getpid() % 200) + "." + std::to_string(n % 250 + 1) + ".";
}

class EchonetServiceTest : public testing::Test {
protected:
    void SetUp() override {
        const std::string net = subnet();
        serviceAddress = net + "1";
        deviceAddress = net + "2";
        strangerAddress = net + "3";
        device = std::make_unique<UdpPeer>(deviceAddress, 3610);
        stranger = std::make_unique<UdpPeer>(strangerAddress, 3610);
        // Fails setup when either address cannot take port 3610, before any service is built.
        ASSERT_TRUE(device->bound() && stranger->bound());
        settings.bindAddress = serviceAddress;
        settings.interface = "no-such-interface";  // no multicast: the devices are pinned
        // Short time-outs keep time-out tests quick. The one-hour hold-off means a second
        // discovery happens only in a test that lowers it; tests change settings before calling
        // start().
        settings.requestTimeout = 300ms;
        settings.retries = 1;
        settings.discoveryHoldoff = 3600s;
        // Two objects pinned at the same device address, so a single scripted peer answers for
        // both.
        settings.pinned = {{deviceAddress, SOLAR, KEY.maker, "PV0001  "}, {deviceAddress, SOLAR2, KEY2.maker, "PV0002"}};
    }
    void TearDown() override {
        // Only tests that called start() have a service to stop.
        if (service) {
            service->stop();
        }
    }

    // Starts the service and answers its Get of each pinned object's maker code, serial and maps.
    void start(const std::vector<uint8_t>& getMap = {0x80, 0x8A, 0x8D, 0x9E, 0x9F, 0xE0, 0xE1},
               const std::vector<uint8_t>& setMap = {0x80, 0xA0}) {
        auto logger = std::make_shared<spdlog::logger>("echonet-test", std::make_shared<spdlog::sinks::null_sink_mt>());
        service = std::make_unique<EchonetService>(settings, logger);
        ASSERT_TRUE(service->start());
        // One probe per pinned object. They may come in either order, so the destination object
        // picks the serial to report.
        for (int i = 0; i < 2; ++i) {
            const auto probe = device->receive();
            ASSERT_TRUE(probe.has_value());
            ASSERT_EQ(probe->esv, GET);
            ASSERT_EQ(probe->properties.size(), 4u);
            const std::string serial = probe->deoj.code() == SOLAR ? "PV0001      " : "PV0002";
            device->send(UdpPeer::answer(*probe, GET_RES,
                                         {{0x8A, {0x00, 0x00, 0x05}},
                                          {0x8D, std::vector<uint8_t>(serial.begin(), serial.end())},
                                          {0x9F, PropertyMap(getMap).encode()},
                                          {0x9E, PropertyMap(setMap).encode()}}),
                         serviceAddress);
        }
        // Polls up to 500 × 10ms = 5s until both objects' maps have been taken in.
        for (int round = 0; service->stats().probed < 2 && round < 500; ++round) {
            usleep(10000);
        }
        ASSERT_EQ(service->stats().probed, 2u) << "the maps never arrived";
    }

    // Returns a default Frame when nothing comes, so the caller goes on to fail its EXPECTs
    // instead of dereferencing an empty optional.
    Frame expectRequest(uint8_t esv, uint8_t epc) {
        auto frame = device->receive();
        EXPECT_TRUE(frame.has_value());
        if (!frame) {
            return Frame();
        }
        EXPECT_EQ(frame->esv, esv);
        EXPECT_EQ(frame->seoj.code(), CONTROLLER);
        EXPECT_EQ(frame->properties.size(), 1u);
        // Guards the index when the frame carried no property.
        EXPECT_EQ(frame->properties.empty() ? 0 : frame->properties[0].epc, epc);
        return *frame;
    }

    EchonetSettings settings;
    std::string serviceAddress, deviceAddress, strangerAddress;
    std::unique_ptr<UdpPeer> device, stranger;
    std::unique_ptr<EchonetService> service;
    Outcomes outcomes;
};

}  // namespace orvvpp::echonet::test
