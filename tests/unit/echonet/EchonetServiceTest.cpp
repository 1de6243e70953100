// The service over real UDP on loopback against a scripted device: reads, writes, time-outs,
// refusals without a frame, order per device, discovery's hold-off, our node's answers, stop.
#include <ostream>
#include <set>

#include <gtest/gtest.h>

#include "EchonetServiceFixture.h"

namespace {

using namespace orvvpp::echonet;
using namespace orvvpp::echonet::test;
using namespace std::chrono_literals;

// The reply reuses the request's TID, and the read's outcome carries the EDT bytes exactly as
// answered.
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


// With two retries a read goes out three times, each with its own TID. Only after the last send
// does it end in Timeout, and no fourth frame follows.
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

// A write is never resent, even with retries set to 1; the resends counter stays at zero.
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

// The default maps list no E3 for Get and no E0 for Set, so both requests are refused before any
// frame goes to the device.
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

// The key with an empty serial is checked against the maps that start()'s probe brought back, so
// E3 is refused without a frame.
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

// Two reads for KEY and one for KEY2: KEY's second read waits until its first is answered, while
// KEY2's goes out at once. Each answer's single byte equals its slot number, which lets the loop
// check which outcome got which answer.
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

// An unpinned key with no multicast available still ends in DeviceNotFound within WAIT.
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
    // True when the read for key n ends in DeviceNotFound.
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
    // Keeps asking until a second discovery is counted, capped at about 200 reads.
    while (service->stats().discoveries < 2 && n < 200) {
        ASSERT_TRUE(notFound(n++));
        usleep(20000);
    }
    EXPECT_EQ(service->stats().discoveries, 2u);
}

// The device plays another node and sends a Get of D6 to our node profile. The reply echoes the
// TID and lists one instance: the count 1, then the three-byte code 05FF01.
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

// stop() hands the in-flight read its Stopped outcome before returning, since a 0ms wait finds it.
// A read made after stop also gets an outcome at once.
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
