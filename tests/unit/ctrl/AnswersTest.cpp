// The desk for every taken command's answer: which reply goes which way, and how the duty ends.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <picojson.h>

#include "TestSupport.h"
#include "ctrl/Answers.h"
#include "ctrl/ExecuteData.h"
#include "wire/CommandElement.h"
#include "wire/JsonParse.h"

namespace {

using orvvpp::ctrl::Answers;
using orvvpp::data::AnswerDue;
using orvvpp::wire::CommandElement;

// What left the desk, by way.
struct Sent {
    // Besides the four ways listed, `sendStraight` records the way "straight" with record 0,
    // because that call carries no record.
    std::string way;  // now, later, stop, forget
    std::string text;
    std::uint64_t record;
};

// Records every call the desk makes on its outlet as one `Sent`, in call order, so a test can
// check both which way a reply left and that it left only once.
class RecordingOutlet : public Answers::Outlet {
public:
    void sendNow(std::string text, std::uint64_t record) override { sent.push_back({"now", std::move(text), record}); }
    void sendLater(std::string text, std::uint64_t record) override {
        sent.push_back({"later", std::move(text), record});
    }
    void sendAtStop(std::string text, std::uint64_t record) override {
        sent.push_back({"stop", std::move(text), record});
    }
    // A forgotten record has no reply, so its text is left empty.
    void forget(std::uint64_t record) override { sent.push_back({"forget", "", record}); }
    // The text is recorded whether or not the layer takes it; the return value comes from
    // `takesStraight`, so a test can make the layer refuse.
    bool sendStraight(std::string text) override {
        sent.push_back({"straight", std::move(text), 0});
        return takesStraight;
    }
    bool takesStraight = true;
    std::vector<Sent> sent;
};

// Parses `text` and returns the element `CommandElement::find` picks from it; a parse error fails
// the expectation but does not stop the test, and the element is still looked up.
CommandElement commandOf(const std::string& text) {
    picojson::value parsed;
    EXPECT_EQ(orvvpp::wire::parseJson(text, parsed), "") << text;
    return CommandElement::find(parsed);
}

// `before` and `after` are spliced raw into the order array around the typed element, so `before`
// must end with a comma and `after` must begin with one. For example, message("hello") gives
// {"trace_id":"T-1","order":[{"commandtype":"hello","number":42,"type":"X","data":"abc"}]}.
std::string message(const std::string& type, const std::string& before = "", const std::string& after = "") {
    return R"({"trace_id":"T-1","order":[)" + before + R"({"commandtype":")" + type +
           R"(","number":42,"type":"X","data":"abc"})" + after + "]}";
}

// The reply without its time stamp, which differs from call to call.
picojson::object replyOf(const std::string& text) {
    picojson::value parsed;
    EXPECT_EQ(orvvpp::wire::parseJson(text, parsed), "") << text;
    // The top level is taken as an object, since every reply compared here is one.
    picojson::object reply = parsed.get<picojson::object>();
    reply.erase("timestamp");
    return reply;
}

// One row for each pairing of an end reason with a command type, giving the reply's way and the
// warning expected for it.
struct EndCase {
    const char* name;
    Answers::End why;
    std::string type;
    std::string way;   // "" : no reply; then the record is forgotten
    const char* line;  // part of the one warning; nullptr: none
};

// Each text is matched as a substring of the captured log, so only the message part after the file
// tag needs to agree.
const char* const NOT_SCHEDULED = "command not scheduled : failure reply sent";
const char* const REMOVED = "command removed by a stop before it ran : failure reply sent";
const char* const FAILED = "command failed before its result : failure reply sent";
const char* const CUT_OFF = "store: command cut off by a restart : failure reply sent";

// By these rows, a hello is answered only when rejected or failed, a stop or a hello ack is never
// answered, and a refusal is the only kind of failure reply that warns nothing.
const std::vector<EndCase> kEndCases = {
    {"RejectedRead", Answers::End::rejected, "ReadFromEchonetDevice", "later", NOT_SCHEDULED},
    {"RejectedHello", Answers::End::rejected, "hello", "later", NOT_SCHEDULED},
    {"StoppedRead", Answers::End::stopped, "ReadFromEchonetDevice", "later", REMOVED},
    {"StoppedHello", Answers::End::stopped, "hello", "", nullptr},
    {"UnstartedWrite", Answers::End::unstarted, "WriteToEchonetDevice", "stop", nullptr},
    {"UnstartedHello", Answers::End::unstarted, "hello", "", nullptr},
    {"FailedUnknown", Answers::End::failed, "Bogus", "now", FAILED},
    {"FailedHello", Answers::End::failed, "hello", "now", FAILED},
    {"RefusedRead", Answers::End::refused, "GetLatestMeasurementData", "later", nullptr},
    {"CutOffWrite", Answers::End::cutOff, "WriteToEchonetDevice", "now", CUT_OFF},
    {"CutOffHello", Answers::End::cutOff, "hello", "", nullptr},
    {"StopNeverAnswered", Answers::End::failed, "stop", "", nullptr},
    {"HelloAckNeverAnswered", Answers::End::rejected, "hello ack", "", nullptr},
};

// Each parameter gets a fresh log, outlet and desk, so counts of sends and warnings start at zero.
class AnswersEnd : public ::testing::TestWithParam<EndCase> {
protected:
    vppcmd_test::CapturedLog _log;
    RecordingOutlet _outlet;
    Answers _answers{_outlet};
};

// Each end takes its own way, once, with the reply of the command element, and ends the duty.
TEST_P(AnswersEnd, SendsTheReplyItsWayOrForgetsTheRecord) {
    const EndCase& c = GetParam();
    // The typed element sits after a number, a null and an element whose commandtype is null, none
    // of which is a command element, and before a stop element. The reply's number 42 and type "X"
    // show that the typed element was the one chosen.
    const std::string text = message(c.type, R"(1,null,{"commandtype":null},)", R"(,{"commandtype":"stop"})");
    // The duty belongs to a second desk with its own outlet; if `fail` did not end the duty
    // itself, the second desk would answer it when `due` goes out of scope, and its outlet would
    // not stay empty.
    RecordingOutlet fallback;
    Answers other(fallback);
    AnswerDue due(&other);

    // Record 7 must come back on whichever single call the outlet gets, either a reply or a
    // forget.
    const bool replied = _answers.fail(c.why, commandOf(text), 7, &due, text);

    EXPECT_FALSE(due.owed());
    EXPECT_TRUE(fallback.sent.empty());
    ASSERT_EQ(_outlet.sent.size(), 1u);
    const Sent& sent = _outlet.sent[0];
    EXPECT_EQ(sent.record, 7u);
    // The return value is true exactly when the row names a way, that is, when a reply was sent
    // rather than the record forgotten.
    EXPECT_EQ(replied, !c.way.empty());
    if (c.way.empty()) {
        EXPECT_EQ(sent.way, "forget");
    } else {
        EXPECT_EQ(sent.way, c.way);
        const picojson::object reply = replyOf(sent.text);
        EXPECT_EQ(reply.at("trace_id").get<std::string>(), "T-1");
        const picojson::object& item = reply.at("values").get<picojson::array>()[0].get<picojson::object>();
        EXPECT_EQ(item.at("status").get<std::string>(), "FAILURE");
        EXPECT_EQ(item.at("number").get<double>(), 42);
        EXPECT_EQ(item.at("type").get<std::string>(), "X");
    }
    // The prefix "W : [Answers.cpp:" counts every warning the desk wrote, so a row with a line
    // expects exactly one and a row without expects none at all.
    EXPECT_EQ(_log.count("W : [Answers.cpp:"), c.line != nullptr ? 1u : 0u);
    if (c.line != nullptr) {
        EXPECT_EQ(_log.count(c.line), 1u);
    }
}

// The generator names each instance after its row, so a failure shows for example as
// Ends/AnswersEnd.SendsTheReplyItsWayOrForgetsTheRecord/RejectedRead.
INSTANTIATE_TEST_SUITE_P(Ends, AnswersEnd, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// Built from the element found once, the reply is the one the whole text gives.
TEST(AnswersReply, FromTheElementEqualsFromTheText) {
    vppcmd_test::CapturedLog log;
    // The third text has an object as its trace_id and a number as its commandtype, and the fourth
    // has no trace_id at all; each is still expected to hold a command element.
    for (const std::string& text :
         {message("Bogus"), message("ReadFromEchonetDevice", "4,", R"(,{"period":"2"})"),
          std::string(R"({"trace_id":{"a":[1]},"order":[{"commandtype":5,"number":3}]})"),
          std::string(R"({"order":[{"commandtype":"SendDeviceCommand"}]})")}) {
        // The overload taking the element and the one taking the whole text must agree once their
        // time stamps are removed.
        const std::string fromElement = Answers::failureReply(commandOf(text));
        bool holds = false;
        const std::string fromText = Answers::failureReply(text, true, &holds);
        EXPECT_TRUE(holds) << text;
        ASSERT_NE(fromElement, "") << text;
        EXPECT_EQ(replyOf(fromElement), replyOf(fromText)) << text;
    }
}

TEST(AnswersReply, NoneWithoutACommandElement) {
    vppcmd_test::CapturedLog log;
    // Covered here: text that is not JSON, an order in which no entry has a commandtype, a null
    // commandtype, and a top-level array. `holds` starts true, so the test sees the call set it to
    // false.
    for (const std::string& text : {std::string("not json"), std::string(R"({"order":[1,{"period":"5"}]})"),
                                    std::string(R"({"order":[{"commandtype":null}]})"), std::string("[1]")}) {
        bool holds = true;
        EXPECT_EQ(Answers::failureReply(text, true, &holds), "") << text;
        EXPECT_FALSE(holds) << text;
    }
}

TEST(AnswersResult, GoesNowAndEndsTheDuty) {
    vppcmd_test::CapturedLog log;
    RecordingOutlet outlet;
    Answers answers(outlet);
    AnswerDue due(&answers);
    // A result goes out "now", with its text unchanged and its record, and ends the duty.
    answers.result("{\"r\":1}", 9, &due);
    EXPECT_FALSE(due.owed());
    ASSERT_EQ(outlet.sent.size(), 1u);
    EXPECT_EQ(outlet.sent[0].way, "now");
    EXPECT_EQ(outlet.sent[0].text, "{\"r\":1}");
    EXPECT_EQ(outlet.sent[0].record, 9u);
}

TEST(AnswersRefusal, GoesLaterAndAnEmptyReplyNowhere) {
    RecordingOutlet outlet;
    Answers answers(outlet);
    // An empty refusal reaches the outlet not at all.
    answers.refusal("");
    EXPECT_TRUE(outlet.sent.empty());
    answers.refusal("{\"x\":1}");
    ASSERT_EQ(outlet.sent.size(), 1u);
    EXPECT_EQ(outlet.sent[0].way, "later");
}

// After the stop's last publish, straight to the layer; a layer that refuses is told back.
TEST(AnswersAtClose, GoesStraightAndTellsWhetherTheLayerTookIt) {
    RecordingOutlet outlet;
    Answers answers(outlet);
    // An empty text counts as taken without calling the layer.
    EXPECT_TRUE(answers.atClose(""));
    EXPECT_TRUE(outlet.sent.empty());
    EXPECT_TRUE(answers.atClose("{\"a\":1}"));
    // From here the layer refuses, and `atClose` must pass that refusal back as false.
    outlet.takesStraight = false;
    EXPECT_FALSE(answers.atClose("{\"a\":2}"));
    ASSERT_EQ(outlet.sent.size(), 2u);
    EXPECT_EQ(outlet.sent[1].way, "straight");
    EXPECT_EQ(outlet.sent[1].text, "{\"a\":2}");
}

// A holder that goes with its duty owed is answered through the desk once, with an error line;
// a message that has no answer by rule only ends its record.
TEST(AnswersFallback, AnswersAForgottenCommandOnceAndLogsIt) {
    vppcmd_test::CapturedLog log;
    RecordingOutlet outlet;
    Answers answers(outlet);
    const std::string text = message("ReadFromEchonetDevice");
    {
        // The duty moves with `held` into `moved`, and both are destroyed at the end of the block.
        // A single "later" send shows that only the holder it moved into answered through the
        // fallback.
        orvvpp::ctrl::ExecuteData held(text, orvvpp::data::RunMark(), nullptr, 3, AnswerDue(&answers),
                                       commandOf(text));
        orvvpp::ctrl::ExecuteData moved(std::move(held));
    }
    ASSERT_EQ(outlet.sent.size(), 1u);
    EXPECT_EQ(outlet.sent[0].way, "later");
    EXPECT_EQ(outlet.sent[0].record, 3u);
    EXPECT_EQ(log.count("command ended without an answer : failure reply sent"), 1u);

    const std::string hello = message("hello");
    // For a hello, the fallback only ends record 4, matching the rows in which a hello gets no
    // reply.
    answers.unanswered(hello, commandOf(hello), 4);
    ASSERT_EQ(outlet.sent.size(), 2u);
    EXPECT_EQ(outlet.sent[1].way, "forget");
    EXPECT_EQ(outlet.sent[1].record, 4u);
}

}  // namespace
