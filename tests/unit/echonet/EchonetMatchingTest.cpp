// Answers that must not be taken for a request's: wrong TID, address, object or EPC, malformed,
// late and duplicate; and the outcome each answer service gives.
#include <ostream>
#include <set>

#include <gtest/gtest.h>

#include "EchonetServiceFixture.h"

namespace {

using namespace orvvpp::echonet;
using namespace orvvpp::echonet::test;
using namespace std::chrono_literals;

enum class Fault { WrongTid, OtherAddress, OtherObject, OtherEpc, NoValue, Malformed, Silence };

// unmatched is the expected growth of the unmatched counter during the test; malformed is the
// expected total of the malformed counter.
struct FaultCase {
    const char* name;
    Fault fault;
    uint64_t unmatched;
    uint64_t malformed;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ReadFaultTest : public EchonetServiceTest, public testing::WithParamInterface<FaultCase> {};

// Each fault is sent in place of the first answer. The service must ignore it, send again with a
// new TID and take only the device's answer to that resend.
TEST_P(ReadFaultTest, TheFaultIsNotTakenAndTheResendIsAnswered) {
    const FaultCase& c = GetParam();
    start();
    const uint64_t unmatchedBefore = service->stats().unmatched;
    service->read(KEY, 0xE0, outcomes.slot(1));
    const Frame first = expectRequest(GET, 0xE0);
    // The answer is built from the first request with the value 0xDE 0xAD. The switch alters it
    // only for faults in the frame itself; OtherAddress, Malformed and Silence keep it intact.
    Frame wrong = UdpPeer::answer(first, GET_RES, {{0xE0, {0xDE, 0xAD}}});
    switch (c.fault) {
        case Fault::WrongTid: wrong.tid = static_cast<uint16_t>(first.tid + 1); break;
        case Fault::OtherObject: wrong.seoj = Eoj::fromCode(SOLAR2); break;
        case Fault::OtherEpc: wrong.properties = {{0xE1, {0xDE, 0xAD}}}; break;
        case Fault::NoValue: wrong.properties = {{0xE0, {}}}; break;
        default: break;
    }
    if (c.fault == Fault::OtherAddress) {
        // An intact answer from a peer other than the device must not match.
        stranger->send(wrong, serviceAddress);
    } else if (c.fault == Fault::Malformed) {
        auto bytes = wrong.encode();
        bytes[13] = 0x40;  // PDC past the end
        // The broken bytes are counted as malformed, not unmatched, as the case table expects.
        device->sendBytes(bytes, serviceAddress);
    } else if (c.fault != Fault::Silence) {
        device->send(wrong, serviceAddress);
    }
    const Frame resend = expectRequest(GET, 0xE0);
    EXPECT_NE(resend.tid, first.tid);
    // No outcome may be delivered on the strength of the faulty answer.
    EXPECT_FALSE(outcomes.has(1));
    device->send(UdpPeer::answer(resend, GET_RES, {{0xE0, {0x01, 0x02}}}), serviceAddress);
    const auto outcome = outcomes.wait(1);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, Outcome::Ok);
    EXPECT_EQ(outcome->edt, (std::vector<uint8_t>{0x01, 0x02}));
    // Unmatched is measured from the value read just after start, while malformed and resends are
    // totals; exactly one resend is allowed.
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

// The answer to the first TID arrives only after the resend is out. The outcome must carry the
// resend's 0x00 0x07, not the first answer's value.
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

// The first answer is sent again while the second read waits. It must be counted once as
// unmatched, and the second read must get 0x00 0x02.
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

struct AnswerCase {
    const char* name;
    bool write;
    uint8_t esv;
    Outcome::Kind kind;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AnswerTest : public EchonetServiceTest, public testing::WithParamInterface<AnswerCase> {};

// A write sends SETC for 0xA0 and a read sends GET for 0xE0. The answer echoes the request's EPC,
// with 0x32 for SETC_SNA, 0x00 0x10 for GET_RES and no value otherwise.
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
    // Only a successful read carries data in its outcome; writes and refusals give an empty EDT,
    // and any answer service ends the request without a resend.
    EXPECT_EQ(outcome->edt, c.kind == Outcome::Ok && !c.write ? edt : std::vector<uint8_t>{});
    EXPECT_EQ(service->stats().resends, 0u);
}

// A SNA answer to either a read or a write gives Refused; GET_RES and SET_RES give Ok.
INSTANTIATE_TEST_SUITE_P(Cases, AnswerTest,
                         testing::Values(AnswerCase{"GetRes", false, GET_RES, Outcome::Ok},
                                         AnswerCase{"GetSna", false, GET_SNA, Outcome::Refused},
                                         AnswerCase{"SetRes", true, SET_RES, Outcome::Ok},
                                         AnswerCase{"SetcSna", true, SETC_SNA, Outcome::Refused}),
                         [](const testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

}  // namespace
