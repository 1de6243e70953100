// Which command object (or none) the factory makes from a server message, and what it logs.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "CommandLogLines.h"
#include "TestSupport.h"
#include "command/CommandFailureMessage.h"
#include "command/GetLatestMeasureMessage.h"
#include "command/HelloAckMessage.h"
#include "command/HelloMessage.h"
#include "wire/JsonParse.h"
#include "command/MessageTypeFactory.h"
#include "command/ReadEchonetDevMessage.h"
#include "command/SendDeviceMessage.h"
#include "command/WriteEchonetDevMessage.h"
#include "data/SettingData.h"

namespace {

using namespace orvvpp::command;
using namespace orvvpp::wire;

// Feeds server messages to MessageTypeFactory::CreateCmdInfoObj and checks which command object
// comes back, if any, and the exact log lines in order. Each FactoryCase holds a message, the
// expected dynamic type (null for none), the lines, and the object's name, execution and output
// flags and trace id. Each case runs twice, once from text and once already parsed, and expectCase
// checks both runs the same way. The fixture writes an empty settings file before each test and
// deletes the SettingData instance after, so every test starts from the same settings. A last test
// builds requests holding text that XML cannot carry and expects CommandFailureMessage.
const std::string IN = "D : [MessageTypeFactory.cpp]  in CreateCmdInfoObj";
const std::string NOT_FOUND = "W : [MessageTypeFactory.cpp]  in CreateCmdInfoObj : command not found";
const std::string STOP_ANALYSIS = "W : [MessageTypeFactory.cpp]  in CreateCmdInfoObj : Stop analysis processing";
const std::string BASE = "D : [MessageTypeBase.cpp]  in MessageTypeBase";

// The warning carries the parser's own error text for `message`.
std::string parseError(const std::string& message) {
    picojson::value ignored;
    const std::string error = parseJson(message, ignored);
    EXPECT_NE(error, "") << message;
    return "W : [MessageTypeFactory.cpp]  in CreateCmdInfoObj : json parse error : " + error;
}
// Logged at error level with the whole message appended, when commandtype or trace_id parses but
// has the wrong JSON type.
std::string typeError(const std::string& message) {
    return "E : [MessageTypeFactory.cpp]  in CreateCmdInfoObj : json parse error -> " + message;
}
std::string undefined(const std::string& name) {
    return "W : [MessageTypeFactory.cpp]  in CreateCmdInfoObj : Undefined command " + name;
}
// Constructors log at D by default; WriteEchonetDevMessage is the one case passed 'I'.
std::string built(const std::string& cls, char level = 'D') {
    return std::string(1, level) + " : [" + cls + ".cpp]  in " + cls;
}

// 200 nested arrays; the TooDeep case expects parseJson to refuse this depth.
const std::string DEEP = "{\"order\":" + std::string(200, '[') + std::string(200, ']') + "}";

struct FactoryCase {
    std::string name;
    std::string message;
    const std::type_info* type;  // null: no object
    std::vector<std::string> lines;
    std::string commandName = "";
    bool execution = false;
    bool output = false;
    std::string traceId = "";
};

// Filled in per case because some lines repeat the message.
std::vector<FactoryCase> factoryCases() {
    // 1e400 is beyond the range of a double, which the NumberBeyondDouble case expects to be a
    // parse error, not a number.
    const std::string beyondDouble = R"({"order":[{"commandtype":"hello","number":1e400}]})";
    const std::string orderObject = R"({"order":{"commandtype":"hello"}})";
    const std::string topArray = R"([{"order":[]}])";
    const std::string elementNumber = R"({"order":[1,{"commandtype":"hello"}]})";
    const std::string nameNumber = R"({"order":[{"commandtype":5}]})";
    const std::string traceNumber = R"({"trace_id":7,"order":[{"commandtype":"hello"}]})";
    // The first element with a string commandtype decides. Non-objects and null commandtypes
    // before it are skipped, but a number commandtype or trace_id logs a type error and yields
    // nothing. "hello ack" makes the command named hello-ack, while "Hello" and "hello-ack" become
    // CommandFailure with the trace id kept. The Hello cases expect an empty trace id even when
    // the message has one, and stop yields no object.
    return {
        {"NotJson", "abc", nullptr, {IN, parseError("abc"), STOP_ANALYSIS}},
        {"NumberBeyondDouble", beyondDouble, nullptr, {IN, parseError(beyondDouble), STOP_ANALYSIS}},
        {"TooDeep", DEEP, nullptr, {IN, parseError(DEEP), STOP_ANALYSIS}},
        {"NoOrder", R"({"trace_id":"T"})", nullptr, {IN, NOT_FOUND}},
        {"NullOrder", R"({"order":null})", nullptr, {IN, NOT_FOUND}},
        {"EmptyOrder", R"({"order":[]})", nullptr, {IN, NOT_FOUND}},
        {"NoCommandtype", R"({"order":[{"type":"x"},{"commandtype":null}]})", nullptr, {IN, NOT_FOUND}},
        {"OrderAsObject", orderObject, nullptr, {IN, NOT_FOUND}},
        {"TopLevelArray", topArray, nullptr, {IN, NOT_FOUND}},
        // Entries before the command element that are none are passed over.
        {"ElementNotObjectBefore", elementNumber, &typeid(HelloMessage), {IN, BASE, built("HelloMessage")}, "hello",
         false, true, ""},
        {"NonObjectsAndNullTypeBefore", R"({"trace_id":"T","order":[null,"x",[],{"commandtype":null},)"
                                        R"({"commandtype":"ReadFromEchonetDevice"},4]})",
         &typeid(ReadEchonetDevMessage), {IN, BASE, built("ReadEchonetDevMessage")}, "ReadFromEchonetDevice", true,
         true, "T"},
        {"CommandtypeNumber", nameNumber, nullptr, {IN, typeError(nameNumber), NOT_FOUND}},
        {"TraceIdNumber", traceNumber, nullptr, {IN, typeError(traceNumber), NOT_FOUND}},
        {"HelloAfterElementWithoutCommandtype",
         R"({"trace_id":"T","order":[{"type":"x"},{"type":"hello","commandtype":"hello"}]})",
         &typeid(HelloMessage), {IN, BASE, built("HelloMessage")}, "hello", false, true, ""},
        {"OnlyFirstCommandCounts", R"({"order":[{"commandtype":"hello ack"},{"commandtype":"hello"}]})",
         &typeid(HelloAckMessage), {IN, BASE, built("HelloAckMessage")}, "hello-ack", true, false, ""},
        {"CapitalHelloIsUnknown", R"({"trace_id":"T","order":[{"commandtype":"Hello"}]})",
         &typeid(CommandFailureMessage), {IN, undefined("Hello"), BASE, built("CommandFailureMessage")},
         "CommandFailure", false, true, "T"},
        {"HyphenatedHelloAckIsUnknown", R"({"order":[{"commandtype":"hello-ack"}]})",
         &typeid(CommandFailureMessage), {IN, undefined("hello-ack"), BASE, built("CommandFailureMessage")},
         "CommandFailure", false, true, ""},
        {"StopWithTarget", R"({"trace_id":"T","order":[{"commandtype":"stop","target":"all"}]})", nullptr,
         {IN, "I : [MessageTypeFactory.cpp]  in CreateCmdInfoObj : command is stop"}},
        {"ReadEchonet", R"({"trace_id":"T","order":[{"commandtype":"ReadFromEchonetDevice"}]})",
         &typeid(ReadEchonetDevMessage), {IN, BASE, built("ReadEchonetDevMessage")}, "ReadFromEchonetDevice", true,
         true, "T"},
        {"WriteEchonet", R"({"trace_id":"T","order":[{"commandtype":"WriteToEchonetDevice"}]})",
         &typeid(WriteEchonetDevMessage), {IN, BASE, built("WriteEchonetDevMessage", 'I')}, "WriteToEchonetDevice",
         true, true, "T"},
        {"LatestMeasurement", R"({"trace_id":"T","order":[{"commandtype":"GetLatestMeasurementData"}]})",
         &typeid(GetLatestMeasureMessage), {IN, BASE, built("GetLatestMeasureMessage")},
         "GetLatestMeasurementData", true, true, "T"},
        {"SendDevice", R"({"trace_id":"T","order":[{"commandtype":"SendDeviceCommand"}]})",
         &typeid(SendDeviceMessage), {IN, BASE, built("SendDeviceMessage")}, "SendDeviceCommand", true, true, "T"},
    };
}

class Factory : public ::testing::TestWithParam<FactoryCase> {
protected:
    // Writes an empty settings object into the temp dir before every case; TearDown deletes the
    // instance so the next test loads its own.
    void SetUp() override { vppcmd_test::useSettings(dir, "{}"); }
    void TearDown() override { orvvpp::data::SettingData::deleteInstance(); }
    vppcmd_test::TempDir dir;
    vppcmd_test::CapturedLog log;
};

// The lines logged and the command made are those of the case.
void expectCase(const FactoryCase& c, const vppcmd_test::CapturedLog& log,
                const std::unique_ptr<MessageTypeBase>& command) {
    // Lines are compared without numbers and in order, so an extra, missing or reordered line
    // fails the case.
    EXPECT_EQ(vppcmd_test::linesWithoutNumbers(log), c.lines);
    if (c.type == nullptr) {
        EXPECT_EQ(command, nullptr);
        return;
    }
    ASSERT_NE(command, nullptr);
    // typeid of the dereferenced pointer gives the dynamic type, so a base-class object would not
    // match a subclass.
    EXPECT_EQ(typeid(*command), *c.type);
    EXPECT_EQ(command->getCommandName(), c.commandName);
    EXPECT_EQ(command->hasExecution(), c.execution);
    EXPECT_EQ(command->hasOutput(), c.output);
    EXPECT_EQ(command->getTraceId(), c.traceId);
}

TEST_P(Factory, MakesTheCommandOfTheMessage) {
    MessageTypeFactory factory;
    expectCase(GetParam(), log, factory.CreateCmdInfoObj(GetParam().message));
}

// The wait queue hands a one-shot message over parsed: the same lines and the same command.
TEST_P(Factory, AParsedMessageMakesTheSameCommand) {
    const FactoryCase& c = GetParam();
    picojson::value parsed;
    // Messages that do not parse are never handed over parsed, so the return leaves these cases
    // passing with nothing checked.
    if (!orvvpp::wire::parseJson(c.message, parsed).empty()) {
        return;  // never handed over parsed
    }
    MessageTypeFactory factory;
    // The parsed value is moved in alongside the text; the expected lines are the same as from
    // text alone.
    expectCase(c, log, factory.CreateCmdInfoObj(c.message, std::move(parsed)));
}

INSTANTIATE_TEST_SUITE_P(Messages, Factory, ::testing::ValuesIn(factoryCases()),
                         [](const auto& info) { return info.param.name; });

TEST(HelloAck, RunsAndPublishesNothing) {
    vppcmd_test::CapturedLog log;
    // Built directly, not by the factory: execCommand returns 0 and logs its line, and no output
    // is published.
    HelloAckMessage ack(picojson::object{{"commandtype", picojson::value("hello ack")}});
    EXPECT_EQ(ack.execCommand(), 0);
    EXPECT_TRUE(log.contains("]  in execCommand"));
    EXPECT_FALSE(ack.hasOutput());
}

// A text that XML 1.0 cannot carry, in any field that goes into the logger request of each
// kind: the build refuses it, the command gets the failure reply (number and type kept), and
// the warning names the field.
TEST_F(Factory, ATextThatXmlCannotCarryGetsTheFailureReplyNamingTheField) {
    struct Field {
        std::string commandType;
        std::string key;
        // Decides where the text is placed: in the single item of the command array, or beside
        // commandtype.
        bool inCommand;  // in the "command" array, else beside "commandtype"
    };
    const std::vector<Field> fields = {
        {"ReadFromEchonetDevice", "serial", true},   {"ReadFromEchonetDevice", "classcode", true},
        {"ReadFromEchonetDevice", "makercode", true}, {"ReadFromEchonetDevice", "epc", true},
        {"WriteToEchonetDevice", "setvalue", true},  {"SendDeviceCommand", "modbuscmd", true},
        {"GetLatestMeasurementData", "loggerid", false}, {"ReadFromEchonetDevice", "plantid", false},
        {"ReadFromEchonetDevice", "loggerid", false},    {"WriteToEchonetDevice", "epc", true},
        {"WriteToEchonetDevice", "plantid", false},      {"SendDeviceCommand", "loggerid", false},
        {"SendDeviceCommand", "plantid", false},         {"GetLatestMeasurementData", "plantid", false}};
    // U+0001, U+0008, U+001F, U+FFFE, bytes that are no UTF-8, and a carriage return, which a
    // parser would read back as a line feed.
    const std::vector<std::string> texts = {"a\u0001b", "a\u0008b", "\u001F", "a\uFFFE", "a\xC3(b", "a\rb"};
    // 14 fields times 6 texts gives 84 commands, each with number 42, type X and trace id T.
    for (const Field& f : fields) {
        for (const std::string& text : texts) {
            picojson::object element{{"commandtype", picojson::value(f.commandType)},
                                     {"number", picojson::value(42.0)},
                                     {"type", picojson::value("X")}};
            picojson::object inner{{f.key, picojson::value(text)}};
            if (f.inCommand) {
                element["command"] = picojson::value(picojson::array{picojson::value(inner)});
            } else {
                element[f.key] = picojson::value(text);
            }
            picojson::object top{{"trace_id", picojson::value("T")},
                                 {"order", picojson::value(picojson::array{picojson::value(element)})}};
            // Cleared per build, so the contains check below sees only this command's lines.
            log.clear();
            MessageTypeFactory factory;
            // The message is serialized back to text so that it goes through the factory's own
            // parse.
            const auto command = factory.CreateCmdInfoObj(picojson::value(top).serialize());
            ASSERT_NE(command, nullptr) << f.key;
            EXPECT_EQ(typeid(*command), typeid(CommandFailureMessage)) << f.key;
            // The warning names the offending key before the command text.
            EXPECT_TRUE(log.contains("text not allowed in XML : field -> " + f.key + " : command -> ")) << f.key;
            const std::string reply = command->getOutputData();
            // The failure reply keeps the element's number 42 and reports status FAILURE.
            EXPECT_NE(reply.find("\"number\":42"), std::string::npos) << reply;
            EXPECT_NE(reply.find("\"status\":\"FAILURE\""), std::string::npos) << reply;
        }
    }
    // Allowed: tab, line feed, non-ASCII, and XML's own specials; in the ids, which become
    // attributes, tab and line feed are not (a parser reads them as spaces there).
    for (const auto& [members, allowed] : std::vector<std::pair<std::string, bool>>{
             {R"("command":[{"serial":"\t\n\u00e9\u4e2d<&]]>\"'"}])", true},
             {R"("loggerid":"L<&\"'\u00e9")", true},
             {R"("loggerid":"L\t1")", false},
             {R"("plantid":"P\n1")", false}}) {
        // Cleared per message, so "not allowed" can only come from this build.
        log.clear();
        MessageTypeFactory factory;
        const auto command =
            factory.CreateCmdInfoObj(R"({"order":[{"commandtype":"ReadFromEchonetDevice",)" + members + "}]}");
        ASSERT_NE(command, nullptr) << members;
        // Allowed text gives ReadEchonetDevMessage; a refused id gives some other type and logs
        // "not allowed".
        EXPECT_EQ(typeid(*command) == typeid(ReadEchonetDevMessage), allowed) << members;
        EXPECT_EQ(log.contains("not allowed"), !allowed) << members;
    }
}

}  // namespace
