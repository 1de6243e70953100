// The frame that the four logger commands share: exchange, result codes, reply number, log lines.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "LoggerCommandFixture.h"
#include "command/GetLatestMeasureMessage.h"
#include "command/ReadEchonetDevMessage.h"
#include "command/SendDeviceMessage.h"
#include "command/WriteEchonetDevMessage.h"

namespace {

using namespace orvvpp::command;
using namespace orvvpp::wire;
using namespace vppcmd_test;

using Maker = std::function<std::unique_ptr<MessageTypeBase>(const picojson::object&)>;

// Runs one set of frame tests over each of the four logger commands. Each Kind row pairs a JSON
// command element with a factory lambda and the exact log lines that one successful exchange
// produces. LoggerFrame builds the command for the current row and pins its clock to fixedTime.
// The tests script the HTTP server's answers or the logger URL first, then call execCommand and
// getOutputData and check return codes, request counts, log lines and the reply JSON. The
// measurement flag picks how the reply is read: the whole message for the measurement command, the
// first command item for the device commands.
template <typename Command>
Maker maker() {
    // Every command is built with trace id "T" and returned as the base pointer, so one table can
    // hold all four types.
    return [](const picojson::object& element) { return std::make_unique<Command>(element, "T"); };
}

// One parameter row; name is both the printed parameter and the test-name suffix given by the
// instantiation lambda.
struct Kind {
    std::string name;
    std::string element;
    Maker make;
    // True only in the GetLatestMeasureMessage row: its reply is read as the whole message, and
    // its number is not replaced by the time.
    bool measurement;
    std::vector<std::string> logLines;  // of construction, one execution and the output
};

// Shared expected lines; the two spaces after the bracket match what line() builds, so rows can
// mix both.
const std::string XML_SENT = "D : [LoggerCommand.cpp]  XML request send to logger -> XML";
const std::string HTTP_200 = "D : [HttpConnectionManager.cpp] http post send: return code -> 200";
const std::string XML_RECEIVED = "D : [LoggerCommand.cpp]  XML response receive from logger -> XML";
const std::string NUMBER_FALSE = "D : [LoggerCommand.cpp]  in getOutputData false";
// Carries FIXED_TIMESTAMP because make() sets the fixedTime clock on every command it builds.
const std::string GMT = "D : [LoggerCommand.cpp]  in getOutputData : gmt time -> " + FIXED_TIMESTAMP;
const std::string BASE = "D : [MessageTypeBase.cpp]  in MessageTypeBase";

// For example, line('I', "ReadEchonetDevMessage", "start execCommand") gives "I :
// [ReadEchonetDevMessage.cpp]  start execCommand".
std::string line(char level, const std::string& cls, const std::string& text) {
    return std::string(1, level) + " : [" + cls + ".cpp]  " + text;
}

// Lets gtest print a failing parameter by its name instead of a byte dump of the struct.
void PrintTo(const Kind& c, std::ostream* out) { *out << c.name; }

// Every element has number 9 and the same ids. The measurement row expects HTTP_200 before
// XML_SENT, the device rows after it. Only the SendDevice and Read rows expect NUMBER_FALSE. In
// SendDevice, channel 3 and address 17 are expected to be logged as "0317".
const std::vector<Kind> KINDS = {
    {"SendDevice",
     R"({"commandtype":"SendDeviceCommand","loggerid":"L1","plantid":"P1","type":"t","number":9,)"
     R"("command":[{"channel":3,"address":17,"modbuscmd":"0103000A0001"}]})",
     maker<SendDeviceMessage>(),
     false,
     {BASE, line('D', "SendDeviceMessage", "in SendDeviceMessage"), line('I', "SendDeviceMessage", "start execCommand"),
      line('D', "SendDeviceMessage", "channel + address -> 0317"), XML_SENT, HTTP_200, XML_RECEIVED,
      line('I', "SendDeviceMessage", "in getOutputData"), NUMBER_FALSE,
      line('D', "SendDeviceMessage", "in request data: 0x1F"), line('D', "SendDeviceMessage", "in response data: "),
      GMT}},
    {"Read",
     R"({"commandtype":"ReadFromEchonetDevice","loggerid":"L1","plantid":"P1","type":"t","number":9,)"
     R"("command":[{"classcode":"0x0279","serial":"S1","epc":"0x80"}]})",
     maker<ReadEchonetDevMessage>(),
     false,
     {BASE, line('D', "ReadEchonetDevMessage", "in ReadEchonetDevMessage"),
      line('I', "ReadEchonetDevMessage", "start execCommand"), XML_SENT, HTTP_200, XML_RECEIVED,
      line('I', "ReadEchonetDevMessage", "in getOutputData"), NUMBER_FALSE, GMT}},
    {"Write",
     R"({"commandtype":"WriteToEchonetDevice","loggerid":"L1","plantid":"P1","type":"t","number":9,)"
     R"("command":[{"classcode":"0x0279","serial":"S1","epc":"0x80","setvalue":"1"}]})",
     maker<WriteEchonetDevMessage>(),
     false,
     {BASE, line('I', "WriteEchonetDevMessage", "in WriteEchonetDevMessage"),
      line('I', "WriteEchonetDevMessage", "start execCommand"), XML_SENT, HTTP_200, XML_RECEIVED,
      line('I', "WriteEchonetDevMessage", "in getOutputData"), GMT}},
    {"Measurement",
     R"({"commandtype":"GetLatestMeasurementData","loggerid":"L1","plantid":"P1","type":"t","number":9})",
     maker<GetLatestMeasureMessage>(),
     true,
     {BASE, line('D', "GetLatestMeasureMessage", "in GetLatestMeasureMessage"),
      line('I', "GetLatestMeasureMessage", "start execCommand"), HTTP_200, XML_SENT, XML_RECEIVED,
      line('D', "GetLatestMeasureMessage", "in getOutputData"), GMT}},
};

// A response that both analyses read: the device one as data "1", the measurement one as a
// record named after the status.
std::string answer(const std::string& status) {
    // The status is written twice, in <status> and as the record's name attribute, so
    // ReplyReportsTheLastAttempt can check that an earlier status appears nowhere in the reply.
    // For example, answer("BUSY") gives status BUSY and a record named BUSY.
    return "<?xml version=\"1.0\"?>\n<commandResponse><status>" + status + "</status><responseData><p x=\"1\" name=\"" +
           status + "\">0x1F</p></responseData></commandResponse>\n";
}

class LoggerFrame : public LoggerCommandTest, public ::testing::WithParamInterface<Kind> {
protected:
    // Setting the time source here makes the GMT log line and the reply's stime equal
    // FIXED_TIMESTAMP in every test that uses make().
    std::unique_ptr<MessageTypeBase> make() {
        std::unique_ptr<MessageTypeBase> command = GetParam().make(elementOf(GetParam().element));
        command->setTimeSource(fixedTime);
        return command;
    }
    // The reply's one item for a device command; the message itself for the measurement.
    picojson::object exchangePart(const std::string& reply) const {
        // The measurement flag chooses the shape, so the helpers below need no per-kind code.
        return GetParam().measurement ? parsedJson(reply).get<picojson::object>() : firstItem(reply);
    }
    // The reply when the last exchange brought no usable answer: no data, empty status.
    void expectNothingReceived(const std::string& reply, const std::string& sendTime) const {
        // sendTime is FIXED_TIMESTAMP after a failed exchange and "" when no exchange was made, so
        // both cases share this check.
        const picojson::object part = exchangePart(reply);
        EXPECT_EQ(part.at("stime").get<std::string>(), sendTime);
        if (GetParam().measurement) {
            // A measurement reply signals "nothing" through an empty values array, not through a
            // status.
            EXPECT_EQ(part.at("values").get<picojson::array>().size(), 0u) << reply;
            return;
        }
        EXPECT_EQ(part.at("status").get<std::string>(), "");
        // None of these data members may appear, not even as empty strings.
        for (const char* member : {"value", "valuestr", "requestdata", "responsedata"}) {
            EXPECT_EQ(part.count(member), 0u) << member << " in " << reply;
        }
    }
};

// One SUCCESS exchange followed by one output must log exactly the row's lines, in order and at
// their levels.
TEST_P(LoggerFrame, LogsEachStepAtItsLevel) {
    answerWith({answer("SUCCESS")});
    std::unique_ptr<MessageTypeBase> command = make();
    ASSERT_EQ(command->execCommand(), 0);
    command->getOutputData();
    EXPECT_EQ(logShape(log), GetParam().logLines);
}

TEST_P(LoggerFrame, OnlyTheFailureStatusAsksForARetry) {
    // The four answers are served in order. Only FAILURE returns 1; SUCCESS, BUSY and an empty
    // status all return 0. Each call sends one request, hence 4.
    answerWith({answer("FAILURE"), answer("SUCCESS"), answer("BUSY"), answer("")});
    std::unique_ptr<MessageTypeBase> command = make();
    EXPECT_EQ(command->execCommand(), 1);
    EXPECT_EQ(command->execCommand(), 0);
    EXPECT_EQ(command->execCommand(), 0);
    EXPECT_EQ(command->execCommand(), 0);
    EXPECT_EQ(server.requests().size(), 4u);
}

// After FAILURE then SUCCESS, the output reflects only the second exchange. Because answer() also
// puts the status in a name attribute, FAILURE must be absent everywhere.
TEST_P(LoggerFrame, ReplyReportsTheLastAttempt) {
    answerWith({answer("FAILURE"), answer("SUCCESS")});
    std::unique_ptr<MessageTypeBase> command = make();
    command->execCommand();
    command->execCommand();
    const std::string reply = command->getOutputData();
    EXPECT_NE(reply.find("SUCCESS"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("FAILURE"), std::string::npos) << reply;
}

// Nothing listens on the port, so execCommand returns the curl code itself. A warning line carries
// that number, no receive line is logged, and the reply still carries the send time.
TEST_P(LoggerFrame, TransportFailureReturnsTheConnecterCode) {
    HttpTestServer::ClosedPort closed;
    useLogger(closed.url());
    std::unique_ptr<MessageTypeBase> command = make();
    EXPECT_EQ(command->execCommand(), CURLE_COULDNT_CONNECT);
    const std::vector<std::string> lines = logShape(log);
    const std::string warning =
        "W : [LoggerCommand.cpp]  Result of sending XML from logger -> " + std::to_string(CURLE_COULDNT_CONNECT);
    EXPECT_NE(std::find(lines.begin(), lines.end(), warning), lines.end());
    EXPECT_EQ(log.count("]  XML response receive from logger"), 0u);
    expectNothingReceived(command->getOutputData(), FIXED_TIMESTAMP);
}

TEST_P(LoggerFrame, BytesOfABrokenTransferAreNoReply) {
    // The whole document arrives, but the transfer ends before the announced length.
    server.script({HttpTestServer::truncated(answer("SUCCESS"))});
    useLogger(server.url());
    std::unique_ptr<MessageTypeBase> command = make();
    // A transfer that ends early returns CURLE_PARTIAL_FILE, and the bytes that did arrive must
    // not be treated as a reply.
    EXPECT_EQ(command->execCommand(), CURLE_PARTIAL_FILE);
    expectNothingReceived(command->getOutputData(), FIXED_TIMESTAMP);
}

TEST_P(LoggerFrame, OutputBeforeAnyExchangeHasNoData) {
    useLogger(server.url());
    // Without execCommand there is no send time, so stime is "", and no request reaches the
    // server.
    expectNothingReceived(make()->getOutputData(), "");
    EXPECT_TRUE(server.requests().empty());
}

TEST_P(LoggerFrame, EmptyElementGivesNoReply) {
    useLogger(server.url());
    // Built straight from an empty object, bypassing make(), so no clock is set and no exchange is
    // made.
    std::unique_ptr<MessageTypeBase> command = GetParam().make(picojson::object());
    EXPECT_EQ(command->getOutputData(), "");
    EXPECT_EQ(log.count("]  in getOutputData : receive json is empty!"), 1u);
    // The "receive json is empty!" error must be the last line logged.
    EXPECT_EQ(logShape(log).back().substr(0, 4), "E : ");
}

TEST_P(LoggerFrame, CountupNumberGivesTheTimeToDeviceReplies) {
    // With countup_number set, device replies swap the element's number 9 for the current seconds;
    // the measurement reply keeps 9. The clock is left real here so the value can be bracketed.
    answerWith({answer("SUCCESS")}, R"("return_param":{"countup_number":true})");
    std::unique_ptr<MessageTypeBase> command = GetParam().make(elementOf(GetParam().element));
    ASSERT_EQ(command->execCommand(), 0);
    // The seconds of the clock the reply reads: time() may lag it by a tick at a second's turn.
    auto seconds = [] {
        timeval now{};
        gettimeofday(&now, nullptr);
        return static_cast<double>(now.tv_sec);
    };
    const double before = seconds();
    const double number = exchangePart(command->getOutputData()).at("number").get<double>();
    const double after = seconds();
    // For example, before 100 and after 101 accept 100 or 101, and the value must have no
    // fraction.
    if (GetParam().measurement) {
        EXPECT_EQ(number, 9.0);
    } else {
        EXPECT_GE(number, before);
        EXPECT_LE(number, after);
        EXPECT_EQ(number, std::floor(number));
    }
}

// Test names end in the row name, such as Commands/LoggerFrame.LogsEachStepAtItsLevel/Read.
INSTANTIATE_TEST_SUITE_P(Commands, LoggerFrame, ::testing::ValuesIn(KINDS),
                         [](const auto& info) { return info.param.name; });

}  // namespace
