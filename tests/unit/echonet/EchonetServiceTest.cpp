// The service over real UDP on loopback against a scripted device: reads, writes, resends,
// refusals, and answers that must not be taken for another request's.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "UdpPeer.h"
#include "echonet/EchonetService.h"
#include "echonet/PropertyMap.h"

namespace {

using namespace orvvpp::echonet;
using orvvpp::echonet::test::UdpPeer;
using namespace std::chrono_literals;

constexpr auto WAIT = 5000ms;
constexpr uint32_t SOLAR = 0x027901;
constexpr uint32_t SOLAR2 = 0x027902;
const DeviceKey KEY{SOLAR, 0x000005, "PV0001"};
const DeviceKey KEY2{SOLAR2, 0x000005, "PV0002"};

// The outcomes by request number, as the ECHONET thread hands them over.
class Outcomes {
public:
    Done slot(int n) {
        return [this, n](Outcome outcome) {
            std::lock_guard<std::mutex> lock(_mutex);
            _got.emplace(n, std::move(outcome));
            _changed.notify_all();
        };
    }
    std::optional<Outcome> wait(int n, std::chrono::milliseconds within = WAIT) {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait_for(lock, within, [&] { return _got.count(n) > 0; });
        const auto it = _got.find(n);
        return it == _got.end() ? std::nullopt : std::optional<Outcome>(it->second);
    }
    bool has(int n) {
        std::lock_guard<std::mutex> lock(_mutex);
        return _got.count(n) > 0;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::multimap<int, Outcome> _got;
};

// Each test on a loopback subnet of its own, so that tests run side by side.
std::string subnet() {
    static std::atomic<int> next{0};
    const int n = next++;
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
        ASSERT_TRUE(device->bound() && stranger->bound());
        settings.bindAddress = serviceAddress;
        settings.interface = "no-such-interface";  // no multicast: the devices are pinned
        settings.requestTimeout = 300ms;
        settings.retries = 1;
        settings.discoveryHoldoff = 3600s;
        settings.pinned = {{deviceAddress, SOLAR, KEY.maker, "PV0001  "}, {deviceAddress, SOLAR2, KEY2.maker, "PV0002"}};
    }
    void TearDown() override {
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
        for (int round = 0; service->stats().probed < 2 && round < 500; ++round) {
            usleep(10000);
        }
        ASSERT_EQ(service->stats().probed, 2u) << "the maps never arrived";
    }

    Frame expectRequest(uint8_t esv, uint8_t epc) {
        auto frame = device->receive();
        EXPECT_TRUE(frame.has_value());
        if (!frame) {
            return Frame();
        }
        EXPECT_EQ(frame->esv, esv);
        EXPECT_EQ(frame->seoj.code(), CONTROLLER);
        EXPECT_EQ(frame->properties.size(), 1u);
        EXPECT_EQ(frame->properties.empty() ? 0 : frame->properties[0].epc, epc);
        return *frame;
    }

    EchonetSettings settings;
    std::string serviceAddress, deviceAddress, strangerAddress;
    std::unique_ptr<UdpPeer> device, stranger;
    std::unique_ptr<EchonetService> service;
    Outcomes outcomes;
};

TEST_F(EchonetServiceTest, AReadGetsTheValueOfItsOwnAnswer) {
    start();
    service->read(KEY, 0xE0, outcomes.slot(1));
    const Frame get = expectRequest(GET, 0xE0);
    EXPECT_EQ(get.deoj.code(), SOLAR);
    device->send(UdpPeer::answer(get, GET_RES, {{0xE0, {0x0B, 0xB8}}}), serviceAddress);
    const auto outcome = outcomes.wait(1);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, Outcome::Ok);
    EXPECT_EQ(outcome->edt, (std::vector<uint8_t>{0x0B, 0xB8}));
}

// What the device or a stranger sends first; the resend is then answered properly.
enum class Fault { WrongTid, OtherAddress, OtherObject, OtherEpc, NoValue, Malformed, Silence };

struct FaultCase {
    const char* name;
    Fault fault;
    uint64_t unmatched;
    uint64_t malformed;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ReadFaultTest : public EchonetServiceTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(ReadFaultTest, TheFaultIsNotTakenAndTheResendIsAnswered) {
    const FaultCase& c = GetParam();
    start();
    const uint64_t unmatchedBefore = service->stats().unmatched;
    service->read(KEY, 0xE0, outcomes.slot(1));
    const Frame first = expectRequest(GET, 0xE0);
    Frame wrong = UdpPeer::answer(first, GET_RES, {{0xE0, {0xDE, 0xAD}}});
    switch (c.fault) {
        case Fault::WrongTid: wrong.tid = static_cast<uint16_t>(first.tid + 1); break;
        case Fault::OtherObject: wrong.seoj = Eoj::fromCode(SOLAR2); break;
        case Fault::OtherEpc: wrong.properties = {{0xE1, {0xDE, 0xAD}}}; break;
        case Fault::NoValue: wrong.properties = {{0xE0, {}}}; break;
        default: break;
    }
    if (c.fault == Fault::OtherAddress) {
        stranger->send(wrong, serviceAddress);
    } else if (c.fault == Fault::Malformed) {
        auto bytes = wrong.encode();
        bytes[13] = 0x40;  // PDC past the end
        device->sendBytes(bytes, serviceAddress);
    } else if (c.fault != Fault::Silence) {
        device->send(wrong, serviceAddress);
    }
    const Frame resend = expectRequest(GET, 0xE0);
    EXPECT_NE(resend.tid, first.tid);
    EXPECT_FALSE(outcomes.has(1));
    device->send(UdpPeer::answer(resend, GET_RES, {{0xE0, {0x01, 0x02}}}), serviceAddress);
    const auto outcome = outcomes.wait(1);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, Outcome::Ok);
    EXPECT_EQ(outcome->edt, (std::vector<uint8_t>{0x01, 0x02}));
    EXPECT_EQ(service->stats().unmatched - unmatchedBefore, c.unmatched);
    EXPECT_EQ(service->stats().malformed, c.malformed);
    EXPECT_EQ(service->stats().resends, 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadFaultTest,
                         testing::Values(FaultCase{"WrongTid", Fault::WrongTid, 1, 0},
                                         FaultCase{"OtherAddress", Fault::OtherAddress, 1, 0},
                                         FaultCase{"OtherObject", Fault::OtherObject, 1, 0},
                                         FaultCase{"OtherEpc", Fault::OtherEpc, 1, 0},
                                         FaultCase{"NoValue", Fault::NoValue, 1, 0},
                                         FaultCase{"Malformed", Fault::Malformed, 0, 1},
                                         FaultCase{"Silence", Fault::Silence, 0, 0}),
                         [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

TEST_F(EchonetServiceTest, ALateAnswerToTheFirstSendIsNotTakenForTheResend) {
    start();
    service->read(KEY, 0xE0, outcomes.slot(1));
    const Frame first = expectRequest(GET, 0xE0);
    const Frame resend = expectRequest(GET, 0xE0);
    device->send(UdpPeer::answer(first, GET_RES, {{0xE0, {0xDE, 0xAD}}}), serviceAddress);
    device->send(UdpPeer::answer(resend, GET_RES, {{0xE0, {0x00, 0x07}}}), serviceAddress);
    const auto outcome = outcomes.wait(1);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->edt, (std::vector<uint8_t>{0x00, 0x07}));
}

TEST_F(EchonetServiceTest, ADuplicateAnswerIsNotTakenForTheNextRead) {
    start();
    service->read(KEY, 0xE0, outcomes.slot(1));
    const Frame first = expectRequest(GET, 0xE0);
    const Frame answer = UdpPeer::answer(first, GET_RES, {{0xE0, {0x00, 0x01}}});
    device->send(answer, serviceAddress);
    ASSERT_TRUE(outcomes.wait(1).has_value());
    service->read(KEY, 0xE0, outcomes.slot(2));
    const Frame second = expectRequest(GET, 0xE0);
    device->send(answer, serviceAddress);
    device->send(UdpPeer::answer(second, GET_RES, {{0xE0, {0x00, 0x02}}}), serviceAddress);
    const auto outcome = outcomes.wait(2);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->edt, (std::vector<uint8_t>{0x00, 0x02}));
    EXPECT_EQ(service->stats().unmatched, 1u);
}

TEST_F(EchonetServiceTest, AnUnansweredReadTimesOutAfterItsResends) {
    settings.retries = 2;
    start();
    service->read(KEY, 0xE0, outcomes.slot(1));
    std::set<uint16_t> tids;
    for (int i = 0; i < 3; ++i) {
        tids.insert(expectRequest(GET, 0xE0).tid);
    }
    EXPECT_EQ(tids.size(), 3u);
    const auto outcome = outcomes.wait(1);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, Outcome::Timeout);
    EXPECT_FALSE(device->receive(0ms).has_value());
}

TEST_F(EchonetServiceTest, AnUnansweredWriteIsSentOnceAndTimesOut) {
    start();
    service->write(KEY, 0xA0, {0x32}, outcomes.slot(1));
    const Frame set = expectRequest(SETC, 0xA0);
    EXPECT_EQ(set.properties[0].edt, (std::vector<uint8_t>{0x32}));
    const auto outcome = outcomes.wait(1);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, Outcome::Timeout);
    // A second send would have gone out before the time-out ended the write.
    EXPECT_FALSE(device->receive(0ms).has_value());
    EXPECT_EQ(service->stats().resends, 0u);
}

struct AnswerCase {
    const char* name;
    bool write;
    uint8_t esv;
    Outcome::Kind kind;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AnswerTest : public EchonetServiceTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, TheServiceOfTheAnswerGivesTheOutcome) {
    const AnswerCase& c = GetParam();
    start();
    if (c.write) {
        service->write(KEY, 0xA0, {0x32}, outcomes.slot(1));
    } else {
        service->read(KEY, 0xE0, outcomes.slot(1));
    }
    const Frame request = expectRequest(c.write ? SETC : GET, c.write ? 0xA0 : 0xE0);
    std::vector<uint8_t> edt;
    if (c.esv == SETC_SNA) {
        edt = {0x32};
    } else if (c.esv == GET_RES) {
        edt = {0x00, 0x10};
    }
    device->send(UdpPeer::answer(request, c.esv, {{request.properties[0].epc, edt}}), serviceAddress);
    const auto outcome = outcomes.wait(1);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, c.kind);
    EXPECT_EQ(outcome->edt, c.kind == Outcome::Ok && !c.write ? edt : std::vector<uint8_t>{});
    EXPECT_EQ(service->stats().resends, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, AnswerTest,
                         testing::Values(AnswerCase{"GetRes", false, GET_RES, Outcome::Ok},
                                         AnswerCase{"GetSna", false, GET_SNA, Outcome::Refused},
                                         AnswerCase{"SetRes", true, SET_RES, Outcome::Ok},
                                         AnswerCase{"SetcSna", true, SETC_SNA, Outcome::Refused}),
                         [](const testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST_F(EchonetServiceTest, AnEpcTheMapsDoNotListIsRefusedWithoutAFrame) {
    start();
    service->read(KEY, 0xE3, outcomes.slot(1));
    service->write(KEY, 0xE0, {0x01}, outcomes.slot(2));
    for (int n : {1, 2}) {
        const auto outcome = outcomes.wait(n);
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->kind, Outcome::EpcNotListed);
    }
    EXPECT_FALSE(device->receive(0ms).has_value());
}

TEST_F(EchonetServiceTest, ADevicePinnedWithoutItsSerialTakesTheMapsOfWhatAnswers) {
    settings.pinned[1].serial = "";
    start();
    const DeviceKey pinned{SOLAR2, KEY2.maker, ""};
    service->read(pinned, 0xE3, outcomes.slot(1));
    const auto outcome = outcomes.wait(1);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, Outcome::EpcNotListed);
    EXPECT_FALSE(device->receive(0ms).has_value());
    // Under the serial it reports, the same object is known too.
    service->read(KEY2, 0xE0, outcomes.slot(2));
    const Frame get = expectRequest(GET, 0xE0);
    EXPECT_EQ(get.deoj.code(), SOLAR2);
    device->send(UdpPeer::answer(get, GET_RES, {{0xE0, {0x09}}}), serviceAddress);
    ASSERT_TRUE(outcomes.wait(2).has_value());
}

TEST_F(EchonetServiceTest, OneRequestInFlightPerDeviceOthersInParallel) {
    start();
    service->read(KEY, 0xE0, outcomes.slot(1));
    service->read(KEY, 0xE1, outcomes.slot(2));
    service->read(KEY2, 0xE0, outcomes.slot(3));
    std::map<uint32_t, Frame> first;
    for (int i = 0; i < 2; ++i) {
        const auto frame = device->receive();
        ASSERT_TRUE(frame.has_value());
        first[frame->deoj.code()] = *frame;
    }
    ASSERT_EQ(first.count(SOLAR), 1u);
    ASSERT_EQ(first.count(SOLAR2), 1u);
    EXPECT_FALSE(device->receive(100ms).has_value()) << "a second request went to a busy device";
    device->send(UdpPeer::answer(first[SOLAR], GET_RES, {{0xE0, {0x01}}}), serviceAddress);
    const Frame next = expectRequest(GET, 0xE1);
    EXPECT_EQ(next.deoj.code(), SOLAR);
    device->send(UdpPeer::answer(next, GET_RES, {{0xE1, {0x02}}}), serviceAddress);
    device->send(UdpPeer::answer(first[SOLAR2], GET_RES, {{0xE0, {0x03}}}), serviceAddress);
    for (int n : {1, 2, 3}) {
        const auto outcome = outcomes.wait(n);
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->edt, (std::vector<uint8_t>{static_cast<uint8_t>(n)}));
    }
}

TEST_F(EchonetServiceTest, AnUnknownDeviceIsNotFoundInBoundedTime) {
    start();
    service->read(DeviceKey{0x028801, 5, "MT0001"}, 0xE7, outcomes.slot(1));
    const auto outcome = outcomes.wait(1);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, Outcome::DeviceNotFound);
}

TEST_F(EchonetServiceTest, UnknownDevicesStartADiscoveryAtMostOncePerHoldoff) {
    // Longer than a discovery's answers are waited for (request_timeout x (2 + retries)).
    settings.discoveryHoldoff = 1500ms;
    start();
    const auto notFound = [this](int n) {
        service->read(DeviceKey{0x028801, 5, "MT" + std::to_string(n)}, 0xE7, outcomes.slot(n));
        const auto outcome = outcomes.wait(n);
        return outcome && outcome->kind == Outcome::DeviceNotFound;
    };
    // The first waits for the start's discovery; the second comes after it, within the hold-off.
    ASSERT_TRUE(notFound(1));
    ASSERT_TRUE(notFound(2));
    EXPECT_EQ(service->stats().discoveries, 1u);
    // Once the hold-off has passed, an unknown device starts one again.
    int n = 3;
    while (service->stats().discoveries < 2 && n < 200) {
        ASSERT_TRUE(notFound(n++));
        usleep(20000);
    }
    EXPECT_EQ(service->stats().discoveries, 2u);
}

TEST_F(EchonetServiceTest, OurNodeProfileAnswersAnotherNodesGet) {
    start();
    Frame get;
    get.tid = 0x4242;
    get.seoj = Eoj::fromCode(0x05FF02);
    get.deoj = Eoj::fromCode(NODE_PROFILE);
    get.esv = GET;
    get.properties = {{0xD6, {}}};
    device->send(get, serviceAddress);
    const auto reply = device->receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->tid, 0x4242);
    EXPECT_EQ(reply->esv, GET_RES);
    EXPECT_EQ(reply->find(0xD6)->edt, (std::vector<uint8_t>{0x01, 0x05, 0xFF, 0x01}));
}

TEST_F(EchonetServiceTest, StopEndsARequestInFlightWithStopped) {
    start();
    service->read(KEY, 0xE0, outcomes.slot(1));
    expectRequest(GET, 0xE0);
    service->stop();
    const auto outcome = outcomes.wait(1, 0ms);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, Outcome::Stopped);
    service->read(KEY, 0xE0, outcomes.slot(2));
    ASSERT_TRUE(outcomes.wait(2, 0ms).has_value());
}

}  // namespace
