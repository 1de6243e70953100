// Our node's answers to other nodes, its announcement, and the instance lists of others.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "echonet/Discovery.h"
#include "echonet/NodeProfile.h"
#include "echonet/PropertyMap.h"

namespace {

using namespace orvvpp::echonet;

// A fixed TID and source object, so tests can check that replies echo the TID and swap the
// objects.
Frame request(uint8_t esv, uint32_t deoj, std::vector<Property> properties) {
    Frame frame;
    frame.tid = 0x0102;
    frame.seoj = Eoj::fromCode(0x05FF02);
    frame.deoj = Eoj::fromCode(deoj);
    frame.esv = esv;
    frame.properties = std::move(properties);
    return frame;
}

const std::vector<uint8_t> UNIQUE(13, 0xAB);

// The maker code comes back as the constructor's value in three bytes. The 17-byte identity starts
// with FE and ends with the 13 unique bytes at offset 4.
TEST(NodeProfileTest, AnswersAGetOfItsInstanceListAndIdentity) {
    const NodeProfile node(0x000077, UNIQUE);
    const auto reply = node.answer(request(GET, NODE_PROFILE, {{0xD6, {}}, {0x8A, {}}, {0x83, {}}, {0xD3, {}}}));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->esv, GET_RES);
    EXPECT_EQ(reply->tid, 0x0102);
    EXPECT_EQ(reply->seoj.code(), NODE_PROFILE);
    EXPECT_EQ(reply->deoj.code(), 0x05FF02u);
    EXPECT_EQ(reply->find(0xD6)->edt, (std::vector<uint8_t>{0x01, 0x05, 0xFF, 0x01}));
    EXPECT_EQ(reply->find(0x8A)->edt, (std::vector<uint8_t>{0x00, 0x00, 0x77}));
    const auto& id = reply->find(0x83)->edt;
    ASSERT_EQ(id.size(), 17u);
    EXPECT_EQ(id[0], 0xFE);
    EXPECT_EQ(std::vector<uint8_t>(id.begin() + 4, id.end()), UNIQUE);
    EXPECT_EQ(reply->find(0xD3)->edt, (std::vector<uint8_t>{0x00, 0x00, 0x01}));
}

// The Get goes to 0EF000, not NODE_PROFILE, and is still answered. Every EPC in the returned Get
// map must then be answered with a non-empty value.
TEST(NodeProfileTest, GetMapListsEveryPropertyItAnswers) {
    const NodeProfile node(0x000077, UNIQUE);
    const auto reply = node.answer(request(GET, 0x0EF000, {{0x9F, {}}}));
    ASSERT_TRUE(reply.has_value());
    const auto map = PropertyMap::decode(reply->find(0x9F)->edt);
    ASSERT_TRUE(map.has_value());
    for (uint8_t epc : map->epcs()) {
        const auto each = node.answer(request(GET, NODE_PROFILE, {{epc, {}}}));
        ASSERT_TRUE(each.has_value());
        EXPECT_EQ(each->esv, GET_RES) << int(epc);
        EXPECT_FALSE(each->find(epc)->edt.empty()) << int(epc);
    }
}

// One unknown EPC turns the reply into GET_SNA. The known one is still read, and the unknown one
// comes back empty.
TEST(NodeProfileTest, AnUnknownPropertyMakesAGetSnaWithTheOthersRead) {
    const NodeProfile node(0x000077, UNIQUE);
    const auto reply = node.answer(request(GET, NODE_PROFILE, {{0x80, {}}, {0xE0, {}}}));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->esv, GET_SNA);
    EXPECT_EQ(reply->find(0x80)->edt, (std::vector<uint8_t>{0x30}));
    EXPECT_TRUE(reply->find(0xE0)->edt.empty());
}

// A Set is refused, and the refusal echoes the value that was sent.
TEST(NodeProfileTest, ASetIsRefusedWithWhatWasSent) {
    const NodeProfile node(0x000077, UNIQUE);
    const auto reply = node.answer(request(SETC, NODE_PROFILE, {{0x80, {0x31}}}));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->esv, SETC_SNA);
    EXPECT_EQ(reply->find(0x80)->edt, (std::vector<uint8_t>{0x31}));
}

// Other objects, 0EF002 included, and responses such as GET_RES get no reply. A Get to CONTROLLER
// is answered.
TEST(NodeProfileTest, OtherObjectsAndAnswersGetNoAnswer) {
    const NodeProfile node(0x000077, UNIQUE);
    EXPECT_FALSE(node.answer(request(GET, 0x027901, {{0x80, {}}})).has_value());
    EXPECT_FALSE(node.answer(request(GET, 0x0EF002, {{0x80, {}}})).has_value());
    EXPECT_FALSE(node.answer(request(GET_RES, NODE_PROFILE, {{0x80, {0x30}}})).has_value());
    EXPECT_TRUE(node.answer(request(GET, CONTROLLER, {{0x8A, {}}})).has_value());
}

// The INF carries under D5 the same bytes that instanceList() returns.
TEST(NodeProfileTest, AnnouncementIsAnInfOfTheInstanceList) {
    const NodeProfile node(0x000077, UNIQUE);
    const Frame frame = node.announcement(7);
    EXPECT_EQ(frame.esv, INF);
    EXPECT_EQ(frame.seoj.code(), NODE_PROFILE);
    EXPECT_EQ(frame.deoj.code(), NODE_PROFILE);
    ASSERT_NE(frame.find(0xD5), nullptr);
    EXPECT_EQ(frame.find(0xD5)->edt, node.instanceList());
}

struct InstancesCase {
    const char* name;
    std::vector<uint8_t> edt;
    std::vector<uint32_t> eojs;
};

void PrintTo(const InstancesCase& c, std::ostream* os) { *os << c.name; }

// A count byte, then three-byte codes. The node profile's own code is left out, a count beyond the
// bytes reads only the whole codes present, and a zero count reads none even when bytes follow.
const std::vector<InstancesCase> kInstancesCases = {
    {"Three", {0x03, 0x02, 0x79, 0x01, 0x02, 0x7D, 0x01, 0x02, 0x88, 0x01}, {0x027901, 0x027D01, 0x028801}},
    {"NodeProfileLeftOut", {0x02, 0x0E, 0xF0, 0x01, 0x02, 0x79, 0x01}, {0x027901}},
    {"CountBeyondBytes", {0x05, 0x02, 0x79, 0x01, 0x02, 0x7D}, {0x027901}},
    {"Empty", {}, {}},
    {"ZeroCount", {0x00, 0x02, 0x79, 0x01}, {}},
};

class InstancesTest : public testing::TestWithParam<InstancesCase> {};

TEST_P(InstancesTest, ReadsTheObjects) {
    std::vector<uint32_t> got;
    for (const Eoj& eoj : Discovery::instances(GetParam().edt)) {
        got.push_back(eoj.code());
    }
    EXPECT_EQ(got, GetParam().eojs);
}

INSTANTIATE_TEST_SUITE_P(Cases, InstancesTest, testing::ValuesIn(kInstancesCases),
                         [](const testing::TestParamInfo<InstancesCase>& info) { return info.param.name; });

}  // namespace
