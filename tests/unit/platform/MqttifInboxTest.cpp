// The redelivery check: the DUP flag read from the library's log lines, and the decision with the flag known or not.
#include <gtest/gtest.h>

#include <string>

#include "mqttif_internal.h"

namespace vppcmd_test {
namespace {

using mqttif::Clock;
using mqttif::DupFlag;
using mqttif::DupFlags;
using mqttif::RedeliveryRecord;

TEST(MqttifDupFlags, TheFlagIsReadFromTheLineOfItsMessageAndIsUnknownOtherwise) {
    struct Case {
        const char* line;
        int mid;
        std::string topic;
        DupFlag expected;
    };
    const std::string longTopic(600, 't');
    const std::string cutLine = "Client gw received PUBLISH (d1, q1, r0, m9, '" + longTopic;
    const Case cases[] = {
        {"Client gw received PUBLISH (d1, q1, r0, m7, 'site/in', ... (12 bytes))", 7, "site/in", DupFlag::set},
        {"Client gw received PUBLISH (d0, q2, r1, m7, 'site/in', ... (0 bytes))", 7, "site/in", DupFlag::clear},
        // A topic may hold the line's own separators.
        {"Client gw received PUBLISH (d1, q1, r0, m3, 'a', ... (b', ... (5 bytes))", 3, "a', ... (b", DupFlag::set},
        {"Client gw received PUBLISH (d1, q1, r0, m7, 'site/in', ... (12 bytes))", 8, "site/in", DupFlag::unknown},
        {"Client gw received PUBLISH (d1, q1, r0, m7, 'site/in', ... (12 bytes))", 7, "site/out", DupFlag::unknown},
        // Worded otherwise by another release, cut short, or about another packet.
        {"Client gw received PUBLISH (dup=1, q1, m7, 'site/in')", 7, "site/in", DupFlag::unknown},
        {cutLine.c_str(), 9, longTopic, DupFlag::unknown},
        {"Client gw sending PUBLISH (d1, q1, r0, m7, 'site/in', ... (12 bytes))", 7, "site/in", DupFlag::unknown},
        {"Client gw received PUBREL (Mid: 7)", 7, "site/in", DupFlag::unknown},
    };
    for (const Case& c : cases) {
        DupFlags flags;
        flags.noteLogLine(c.line);
        EXPECT_EQ(flags.take(c.mid, c.topic), c.expected) << c.line;
    }
}

TEST(MqttifDupFlags, EachLineServesOneMessageAndQos2MessagesFindTheirsLater) {
    DupFlags flags;
    flags.noteLogLine("Client gw received PUBLISH (d0, q2, r0, m1, 'site/in', ... (3 bytes))");
    flags.noteLogLine("Client gw received PUBLISH (d1, q1, r0, m2, 'site/in', ... (3 bytes))");
    flags.noteLogLine("Client gw received PUBREL (Mid: 1)");
    EXPECT_EQ(flags.take(2, "site/in"), DupFlag::set);
    EXPECT_EQ(flags.take(1, "site/in"), DupFlag::clear);
    EXPECT_EQ(flags.take(1, "site/in"), DupFlag::unknown);
    flags.noteLogLine(nullptr);
}

// A message of an earlier connection comes again with the same packet id and text; as a library
// release that no longer writes the line would leave it, the flag may be unknown.
TEST(MqttifRedeliveryRecord, ARepeatIsKeptOutUnlessItIsKnownToBeSentWithoutDup) {
    struct Case {
        DupFlag flag;
        unsigned connection;
        std::uint64_t digest;
        bool redelivery;
    };
    const Case cases[] = {
        {DupFlag::set, 2, 42, true},
        {DupFlag::unknown, 2, 42, true},  // the fall-back: the match alone decides
        {DupFlag::clear, 2, 42, false},
        {DupFlag::set, 1, 42, false},      // the same connection reuses packet ids for new messages
        {DupFlag::unknown, 2, 43, false},  // another text under a reused packet id
    };
    for (const Case& c : cases) {
        RedeliveryRecord record;
        const auto now = Clock::now();
        record.add(5, 42, 1, now);
        EXPECT_EQ(record.isRedelivery(c.flag, 5, c.digest, c.connection, now), c.redelivery)
            << "flag " << static_cast<int>(c.flag) << ", connection " << c.connection << ", digest " << c.digest;
        EXPECT_FALSE(record.isRedelivery(c.flag, 6, 42, c.connection, now));
    }
}

}  // namespace
}  // namespace vppcmd_test
