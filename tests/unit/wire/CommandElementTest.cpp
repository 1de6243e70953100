// The one answer to which entry of a message is its command, and what its failure reply needs.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <picojson.h>

#include "wire/CommandElement.h"
#include "wire/JsonParse.h"
#include "wire/MessageConstants.h"

namespace {

using orvvpp::wire::CommandElement;

// A parse failure is reported with its text, but the test goes on with whatever value is returned.
picojson::value parsed(const std::string& text) {
    picojson::value value;
    EXPECT_EQ(orvvpp::wire::parseJson(text, value), "") << text;
    return value;
}

// Index NONE and kind -1 mark a message without a command. Number is the serialized JSON of the
// head's "number"; it is empty when the head has none.
struct FindCase {
    const char* name;
    std::string message;
    std::size_t index;  // CommandElement::NONE: no command
    int32_t kind;
    std::string number;  // the "number" kept in the head, as JSON; empty: none
};

// The command is the first object in an "order" array whose commandtype is present and not null.
// Non-objects, objects without commandtype and null types before it are skipped. A non-text type
// or an unknown name still counts, with kind CMD_UNKNOWN. An "order" that is not an array, a
// missing one or a top-level array gives no command.
const std::vector<FindCase> kFindCases = {
    {"OneEntry", R"({"order":[{"commandtype":"ReadFromEchonetDevice","number":3}]})", 0, orvvpp::wire::CMD_READ_ECHONET,
     "3"},
    {"NonObjectsBefore", R"({"order":[1,"x",null,[],true,{"commandtype":"stop","number":7}]})", 5,
     orvvpp::wire::CMD_STOP, "7"},
    {"NullTypeBefore", R"({"order":[{"commandtype":null,"number":1},{"commandtype":"hello"}]})", 1,
     orvvpp::wire::CMD_HELLO, ""},
    {"ObjectWithoutTypeBefore", R"({"order":[{"period":"2","number":9},{"commandtype":"WriteToEchonetDevice"}]})", 1,
     orvvpp::wire::CMD_WRITE_ECHONET, ""},
    {"FirstOfTwoCommands", R"({"order":[{"commandtype":"hello","number":1},{"commandtype":"stop","number":2}]})", 0,
     orvvpp::wire::CMD_HELLO, "1"},
    {"TypeNotText", R"({"order":[{"commandtype":5,"number":2}]})", 0, orvvpp::wire::CMD_UNKNOWN, "2"},
    {"UnknownName", R"({"order":[{"commandtype":"Bogus"}]})", 0, orvvpp::wire::CMD_UNKNOWN, ""},
    {"NoCommand", R"({"order":[1,{"commandtype":null},{"period":"5"}]})", CommandElement::NONE, -1, ""},
    {"EmptyOrder", R"({"order":[]})", CommandElement::NONE, -1, ""},
    {"OrderNotArray", R"({"order":{"commandtype":"hello"}})", CommandElement::NONE, -1, ""},
    {"NoOrder", R"({"trace_id":"t"})", CommandElement::NONE, -1, ""},
    {"TopLevelArray", R"([{"commandtype":"hello"}])", CommandElement::NONE, -1, ""},
};

class CommandElementFind : public ::testing::TestWithParam<FindCase> {};

TEST_P(CommandElementFind, FindsTheFirstObjectWithACommandType) {
    const FindCase& c = GetParam();
    picojson::value message = parsed(c.message);
    const CommandElement command = CommandElement::find(message);
    EXPECT_EQ(command.found(), c.index != CommandElement::NONE);
    EXPECT_EQ(command.index(), c.index);
    EXPECT_EQ(command.kind(), c.kind);
    const auto number = command.head().find(orvvpp::wire::KEY_NUMBER);
    // Comparing serialized JSON means "3" is the number 3; a missing number must give the empty
    // string.
    EXPECT_EQ(number != command.head().end() ? number->second.serialize() : std::string(), c.number);
    if (!command.found()) {
        // With no command, in() gives null and take() fails, leaving nothing to use.
        EXPECT_EQ(command.in(message), nullptr);
        picojson::object element;
        EXPECT_FALSE(command.take(message, element));
        return;
    }
    const picojson::object* in = command.in(message);
    ASSERT_NE(in, nullptr);
    // in() points at the element within the message, so its commandtype serializes the same as the
    // head's copy.
    EXPECT_EQ(in->at(orvvpp::wire::KEY_COMMANDTYPE).serialize(),
              command.head().at(orvvpp::wire::KEY_COMMANDTYPE).serialize());
    picojson::object element;
    ASSERT_TRUE(command.take(message, element));
    EXPECT_EQ(element.count(orvvpp::wire::KEY_COMMANDTYPE), 1u);
}

INSTANTIATE_TEST_SUITE_P(Messages, CommandElementFind, ::testing::ValuesIn(kFindCases),
                         [](const ::testing::TestParamInfo<FindCase>& info) { return info.param.name; });

// The head keeps only what the failure reply echoes, however large the element.
TEST(CommandElementHead, KeepsTypeNumberAndTypeOnly) {
    // The element has four keys; the head keeps commandtype, number and type, and "data" is
    // dropped.
    const picojson::value message = parsed(
        R"({"trace_id":"abc","order":[{"commandtype":"SendDeviceCommand","number":4,"type":"t","data":"xxxxxxxx"}]})");
    const CommandElement command = CommandElement::find(message);
    EXPECT_EQ(command.head().size(), 3u);
    EXPECT_EQ(command.head().count("data"), 0u);
    EXPECT_EQ(command.traceId(), "abc");
    // A trace_id that is text is kept in traceId, and traceAsSent stays null.
    EXPECT_TRUE(command.traceAsSent().is<picojson::null>());
    EXPECT_FALSE(command.answersNothing());
}

TEST(CommandElementTrace, KeepsATraceThatIsNoTextAsSent) {
    struct Case {
        std::string trace;
        std::string id;
        std::string asSent;
    };
    // A text trace gives its id and a null as sent. A number or object gives an empty id and is
    // kept as sent. JSON null gives an empty id and null.
    for (const Case& c : {Case{R"("t1")", "t1", "null"}, Case{"7", "", "7"}, Case{R"({"a":1})", "", R"({"a":1})"},
                          Case{"null", "", "null"}}) {
        const CommandElement command =
            CommandElement::find(parsed(R"({"trace_id":)" + c.trace + R"(,"order":[{"commandtype":"hello"}]})"));
        EXPECT_EQ(command.traceId(), c.id) << c.trace;
        EXPECT_EQ(command.traceAsSent().serialize(), c.asSent) << c.trace;
    }
}

// Only these two are checked here; SendDeviceCommand above answers something.
TEST(CommandElementKind, StopAndHelloAckAnswerNothing) {
    for (const char* type : {"stop", "hello ack"}) {
        const CommandElement command =
            CommandElement::find(parsed(std::string(R"({"order":[{"commandtype":")") + type + R"("}]})"));
        EXPECT_TRUE(command.answersNothing()) << type;
    }
}

}  // namespace
