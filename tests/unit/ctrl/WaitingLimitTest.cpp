// The waiting bounds in count and bytes, and the size bound of one command: which messages are
// taken, which get the failure reply, and that an oversized one is answered from its skeleton.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <picojson.h>

#include "TestSupport.h"
#include "ctrl/Answers.h"
#include "ctrl/WaitingLimit.h"

namespace {

using orvvpp::ctrl::WaitingLimit;

// Builds a read command with trace id T1, number 42 and type X; the filler sits inside the serial,
// so a test can grow the text to any size without touching the members the failure reply reads.
std::string read(const std::string& filler) {
    return R"({"trace_id":"T1","order":[{"commandtype":"ReadFromEchonetDevice","number":42,"type":"X",)"
           R"("command":[{"serial":")" + filler + R"("}]}]})";
}

// The failure reply's item: number, status and type, with the trace id.
void expectFailureReply(const std::string& reply, double number, const std::string& traceId) {
    picojson::value parsed;
    // An ASSERT in a void helper returns only from the helper, so the calling test goes on after a
    // parse failure; the reply is printed to show what came back.
    ASSERT_EQ(picojson::parse(parsed, reply), "") << reply;
    // The first item of the reply's values array; at() throws on an empty array, which fails the
    // test instead of reading out of range.
    const picojson::object& item = parsed.get("values").get<picojson::array>().at(0).get<picojson::object>();
    EXPECT_EQ(item.at("status").get<std::string>(), "FAILURE");
    EXPECT_EQ(item.at("number").get<double>(), number);
    EXPECT_EQ(item.at("type").get<std::string>(), "X");
    EXPECT_EQ(parsed.get("trace_id").get<std::string>(), traceId);
}

class WaitingLimitTest : public ::testing::Test {
protected:
    vppcmd_test::CapturedLog log;
};

TEST_F(WaitingLimitTest, EachBoundRefusesWithTheFailureReplyButNeverAStopOrHelloAck) {
    // Going by the log lines below, the bounds are three waiting commands, 1000 waiting bytes and
    // 500 bytes for one command.
    WaitingLimit limit(3, 1000, 500);
    limit.init();
    const std::string command = read("");
    struct Case {
        const char* name;
        WaitingLimit::Waiting waiting;
        bool taken;
    };
    // The byte cases pin the edge: with 1000 minus the command's size already waiting, the command
    // just fits, and one byte more is refused, so the check counts the new command's own bytes;
    // three waiting against a bound of three is refused.
    for (const Case& c : std::vector<Case>{{"within both", {2, 1000 - command.size()}, true},
                                           {"count full", {3, 0}, false},
                                           {"bytes full", {0, 1000 - command.size() + 1}, false},
                                           {"bytes beyond", {0, 5000}, false}}) {
        std::string reply = "old";
        EXPECT_EQ(limit.admits(command, c.waiting, reply), c.taken) << c.name;
        if (c.taken) {
            EXPECT_EQ(reply, "") << c.name;
        } else {
            expectFailureReply(reply, 42, "T1");
        }
    }
    // Stop and hello ack pass even with both bounds past their limits ({3, 5000}), and get no
    // reply.
    for (const std::string kind : {"stop", "hello ack"}) {
        std::string reply;
        EXPECT_TRUE(limit.admits(R"({"order":[{"commandtype":")" + kind + R"("}]})", {3, 5000}, reply)) << kind;
        EXPECT_EQ(reply, "");
    }
    // No reply for a text that is no command, but still refused.
    std::string reply;
    EXPECT_FALSE(limit.admits("not json", {3, 0}, reply));
    EXPECT_EQ(reply, "");

    // The count bound's two refusals are "count full" and "not json", which also came with three
    // waiting; the byte bound's two are "bytes full" and "bytes beyond".
    limit.report(WaitingLimit::Clock::now());
    EXPECT_TRUE(log.contains("too many commands waiting (max_waiting -> 3) : refused -> 2"));
    EXPECT_TRUE(log.contains("too many bytes waiting (max_waiting_bytes -> 1000) : refused -> 2"));
}

TEST_F(WaitingLimitTest, AnOversizedCommandIsAnsweredFromWhatItsReplyNeeds) {
    // With 1 << 24 waiting bytes and ten commands allowed, only the 4096-byte command bound can
    // refuse here.
    WaitingLimit limit(10, 1 << 24, 4096);
    limit.init();
    std::string reply;
    const std::string small = read(std::string(100, 'a'));
    EXPECT_TRUE(limit.admitsSize(small.data(), small.size(), reply));

    // Large texts, long keys and deep nesting around the members the reply reads.
    const std::string big = R"({"junk":")" + std::string(100000, 'j') + R"(","trace_id":"T2","order":[)" +
                            R"({"commandtype":"ReadFromEchonetDevice","number":7,"type":"X","deep":)" +
                            std::string(50, '[') + std::string(50, ']') + R"(,"command":[{"serial":")" +
                            std::string(100000, 's') + R"("}]}]})";
    // The text is over 200000 bytes, yet the reply still carries number 7 and trace id T2, found
    // past the long junk member and the 50 nested brackets.
    EXPECT_FALSE(limit.admitsSize(big.data(), big.size(), reply));
    expectFailureReply(reply, 7, "T2");

    // A stop too large and a text of 5000 open brackets are refused with an empty reply: neither
    // holds a command to answer.
    for (const std::string& other : {R"({"order":[{"commandtype":"stop","pad":")" + std::string(5000, 'p') + "\"}]}",
                                     std::string(5000, '[')}) {
        EXPECT_FALSE(limit.admitsSize(other.data(), other.size(), reply));
        EXPECT_EQ(reply, "");
    }
    // Three refusals by size: the big read and the two texts just above.
    limit.report(WaitingLimit::Clock::now());
    EXPECT_TRUE(log.contains("command too large (max_command_bytes -> 4096) : refused -> 3"));
    // At most one warning a second.
    EXPECT_FALSE(limit.admitsSize(big.data(), big.size(), reply));
    limit.report(WaitingLimit::Clock::now());
    // Reporting again at once adds no line, although the fourth refusal was counted.
    EXPECT_EQ(log.count("command too large"), 1u);
}

// The reply without its time stamp, parsed.
picojson::value withoutTimestamp(const std::string& reply) {
    picojson::value parsed;
    EXPECT_EQ(picojson::parse(parsed, reply), "") << reply;
    // Only an object reply has its timestamp erased; any other value is returned as parsed, so the
    // comparison still shows the difference. The timestamps differ because the two replies are
    // made at different times.
    if (parsed.is<picojson::object>()) {
        parsed.get<picojson::object>().erase("timestamp");
    }
    return parsed;
}

TEST_F(WaitingLimitTest, AnOversizedCommandIsAnsweredAsTheSameCommandWithinTheBoundWouldBe) {
    WaitingLimit limit(10, 1 << 24, 4096);
    limit.init();
    const std::string longText = "\"" + std::string(2000, 't') + "\"";
    struct Case {
        const char* name;
        std::string traceId;
        std::string commandType;
    };
    for (const Case& c : std::vector<Case>{
             {"trace id an object", R"({"id":1,"k":[1,{"a":[2]}]})", R"("ReadFromEchonetDevice")"},
             {"trace id an array", R"([3,"x",[4],{"b":null}])", R"("ReadFromEchonetDevice")"},
             {"trace id a number", "5.5", R"("ReadFromEchonetDevice")"},
             {"command type an object", R"("T3")", R"({"a":1})"},
             {"command type an array", R"("T4")", R"(["x"])"},
             {"command type a number", R"("T5")", "5"},
             {"command type a long text", R"("T6")", longText}}) {
        // The message lacks its closing brace: small closes it, big first adds a 5000-byte pad
        // member, so both hold the same members and only the size differs.
        const std::string message =
            R"({"trace_id":)" + c.traceId + R"(,"order":[{"commandtype":)" + c.commandType + R"(,"number":7,"type":"X"}])";
        const std::string small = message + "}";
        const std::string big = message + R"(,"pad":")" + std::string(5000, 'p') + "\"}";
        std::string reply;
        EXPECT_FALSE(limit.admitsSize(big.data(), big.size(), reply)) << c.name;
        ASSERT_NE(reply, "") << c.name;
        // The oversized reply must equal Answers::failureReply of the small form, whatever odd
        // kind of value the trace id or command type is.
        EXPECT_EQ(withoutTimestamp(reply), withoutTimestamp(orvvpp::ctrl::Answers::failureReply(small))) << c.name;
    }
    // A long trace id is cut, not dropped; a huge one costs a bounded reply.
    std::string reply;
    const std::string longTrace =
        R"({"trace_id":")" + std::string(5000, 't') + R"(","order":[{"commandtype":"Bogus","number":7,"type":"X"}]})";
    EXPECT_FALSE(limit.admitsSize(longTrace.data(), longTrace.size(), reply));
    // A 5000-character trace id comes back cut to its first 1024 characters.
    EXPECT_EQ(withoutTimestamp(reply).get("trace_id").get<std::string>(), std::string(1024, 't'));
    // The trace id becomes an array of 100000 small arrays, about 400 KB, yet the reply still
    // names number 7 and stays under 16384 bytes.
    std::string huge = R"({"trace_id":[)";
    for (int i = 0; i < 100000; ++i) {
        huge += "[1],";
    }
    huge += R"(0],"order":[{"commandtype":"Bogus","number":7,"type":"X"}]})";
    EXPECT_FALSE(limit.admitsSize(huge.data(), huge.size(), reply));
    EXPECT_EQ(withoutTimestamp(reply).get("values").get<picojson::array>().at(0).get("number").get<double>(), 7);
    EXPECT_LT(reply.size(), 16384u);
}

}  // namespace
