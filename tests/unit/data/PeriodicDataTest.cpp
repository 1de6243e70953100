// Analysis of server messages into periodic records, and their due times.
#include <atomic>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "data/PeriodicData.h"

namespace {

using orvvpp::data::PeriodicData;

// Each expected warning part starts at the closing bracket that follows the file name and line
// number in a log line, so the match holds wherever in PeriodicData.cpp the warning is written.
constexpr const char* NOT_NUMERIC = "]  in analizeMessage :Cannot convert to numerical value.";
constexpr const char* ON_WRITE = "]  in analizeMessage : It cannot be executed periodically by writing.";
constexpr const char* PARSE_ERROR = "]  in analizeMessage : JSON parse error : ";
constexpr const char* ANALIZE_ERROR = "]  in analizeMessage : JSON analize error";

// One row of the parameterised analysis test: the message given to the constructor and every value
// the record must report for it.
struct AnalysisCase {
    const char* name;
    std::string message;
    // Expected getPeriod(). 0 marks a one-shot record. In this table -1 goes with a parse error,
    // -2 with an analysis error, -3 with a non-numeric period and -4 with a period on a write.
    int32_t period;
    // Expected getCommandKind(). In these rows "hello" gives 0, stop gives 2,
    // ReadFromEchonetDevice 3, WriteToEchonetDevice 4, GetLatestMeasurementData 5 and
    // SendDeviceCommand 6. -1 goes with an unknown type, no command or a rejected message.
    int32_t kind;
    bool stop;
    // Expected getNumber(); -1 wherever the command element has no usable number.
    int32_t number;
    bool targetAll;
    const char* warning;  // part of the single warning line; nullptr when none is expected
};

// GoogleTest calls this overload to print a parameter when a case fails, so only the row's name is
// shown rather than the struct's bytes.
void PrintTo(const AnalysisCase& c, std::ostream* os) { *os << c.name; }

// Wraps comma-separated entries in the order array: order("1,2") gives {"order":[1,2]}, and
// order("") gives an empty array.
std::string order(const std::string& entries) { return "{\"order\":[" + entries + "]}"; }

// Rows cover the period as text and as a number with its int32 edges, writes with a period, stop
// targets, number conversion, which entry of the order array is read, and malformed documents.
// Worked numbers: 4294967298 is 2^32+2 and is expected to give 2. 18446744073709549568 is
// 2^64-2048 and gives -2048. The text "2147483648" is one past INT32_MAX and is refused, while the
// number 2147483647.9 truncates to INT32_MAX.
const std::vector<AnalysisCase> kAnalysisCases = {
    {"OneshotText", order(R"({"commandtype":"ReadFromEchonetDevice","period":"oneshot","number":5})"), 0, 3, false,
     5, false, nullptr},
    {"NoPeriod", order(R"({"commandtype":"GetLatestMeasurementData"})"), 0, 5, false, -1, false, nullptr},
    {"NoOrder", R"({"trace_id":"t"})", 0, -1, false, -1, false, nullptr},
    {"NullOrder", R"({"order":null})", 0, -1, false, -1, false, nullptr},
    {"PeriodText", order(R"({"commandtype":"ReadFromEchonetDevice","period":"60"})"), 60, 3, false, -1, false,
     nullptr},
    {"PeriodNumber", order(R"({"commandtype":"ReadFromEchonetDevice","period":60})"), 60, 3, false, -1, false,
     nullptr},
    {"PeriodTextTrailingLetters", order(R"({"commandtype":"SendDeviceCommand","period":"60abc"})"), 60, 6, false,
     -1, false, nullptr},
    {"PeriodTextBlanksAndSign", order(R"({"commandtype":"SendDeviceCommand","period":"  +42"})"), 42, 6, false, -1,
     false, nullptr},
    {"PeriodTextLetters", order(R"({"commandtype":"SendDeviceCommand","period":"abc"})"), -3, -1, false, -1, false,
     NOT_NUMERIC},
    {"PeriodTextLongDigitRun", order(R"({"commandtype":"SendDeviceCommand","period":")" + std::string(400, '9') +
                                     R"("})"),
     -3, -1, false, -1, false, NOT_NUMERIC},
    {"PeriodTextBeyondInt32", order(R"({"period":"2147483648"})"), -3, -1, false, -1, false, NOT_NUMERIC},
    {"PeriodTextInt32Min", order(R"({"period":"-2147483648"})"), INT32_MIN, -1, false, -1, false, nullptr},
    {"PeriodNegativeNumber", order(R"({"commandtype":"ReadFromEchonetDevice","period":-5})"), -5, 3, false, -1,
     false, nullptr},
    {"PeriodNumberTruncatedToInt32Max", order(R"({"period":2147483647.9})"), INT32_MAX, -1, false, -1, false,
     nullptr},
    {"PeriodNumberHuge", order(R"({"commandtype":"ReadFromEchonetDevice","period":1e300})"), -3, -1, false, -1,
     false, NOT_NUMERIC},
    {"PeriodNumberHugeNegative", order(R"({"commandtype":"ReadFromEchonetDevice","period":-1e300})"), -3, -1, false,
     -1, false, NOT_NUMERIC},
    {"PeriodNumberBeyondDouble", order(R"({"commandtype":"ReadFromEchonetDevice","period":1e400})"), -1, -1, false,
     -1, false, PARSE_ERROR},
    {"WriteWithPeriodText", order(R"({"commandtype":"WriteToEchonetDevice","period":"30"})"), -4, -1, false, -1,
     false, ON_WRITE},
    {"WriteWithPeriodNumber", order(R"({"commandtype":"WriteToEchonetDevice","period":30})"), -4, -1, false, -1,
     false, ON_WRITE},
    {"WriteOneshot", order(R"({"commandtype":"WriteToEchonetDevice","period":"oneshot","number":2})"), 0, 4, false,
     2, false, nullptr},
    {"StopTargetAll", order(R"({"commandtype":"stop","target":"all"})"), 0, 2, true, -1, true, nullptr},
    {"StopTargetOther", order(R"({"commandtype":"stop","target":"alll"})"), 0, 2, true, -1, false, nullptr},
    {"StopTargetNumber", order(R"({"commandtype":"stop","target":7,"number":7})"), 0, 2, true, 7, false, nullptr},
    // The target number decides nothing: out of range it saturates and the stop stands.
    {"StopTargetNumberHuge", order(R"({"commandtype":"stop","target":1e300})"), 0, 2, true, -1, false, nullptr},
    {"StopTargetBeyond32BitsWithNumber", order(R"({"commandtype":"stop","target":1e10,"number":12})"), 0, 2, true,
     12, false, nullptr},
    {"NumberTruncated", order(R"({"commandtype":"hello","number":12.9})"), 0, 0, false, 12, false, nullptr},
    {"NumberNegative", order(R"({"commandtype":"hello","number":-3})"), 0, 0, false, 0, false, nullptr},
    {"NumberLow32Bits", order(R"({"commandtype":"hello","number":4294967298})"), 0, 0, false, 2, false, nullptr},
    {"NumberBelowTwoPow64", order(R"({"commandtype":"hello","number":18446744073709549568})"), 0, 0, false, -2048,
     false, nullptr},
    {"NumberSaturates", order(R"({"commandtype":"hello","number":1e30})"), 0, 0, false, -1, false, nullptr},
    {"NumberNotANumber", order(R"({"commandtype":"hello","number":"7"})"), 0, 0, false, -1, false, nullptr},
    {"UnknownCommandType", order(R"({"commandtype":"hello-ack"})"), 0, -1, false, -1, false, nullptr},
    // Only the command element is read: what comes after it changes nothing of it.
    {"LaterEntryIgnored", order(R"({"commandtype":"hello","period":"5"},{"commandtype":"hello ack","number":9})"),
     5, 0, false, -1, false, nullptr},
    {"LaterStopIgnored", order(R"({"commandtype":"ReadFromEchonetDevice","number":4},{"commandtype":"stop"})"), 0,
     3, false, 4, false, nullptr},
    {"LaterPeriodOnWriteIgnored", order(R"({"commandtype":"WriteToEchonetDevice","number":2},{"period":"2"})"), 0, 4,
     false, 2, false, nullptr},
    {"LaterBadPeriodIgnored", order(R"({"commandtype":"ReadFromEchonetDevice","period":"7"},{"period":"abc"})"), 7, 3,
     false, -1, false, nullptr},
    {"LaterCommandTypeNotTextIgnored", order(R"({"commandtype":"GetLatestMeasurementData"},{"commandtype":5})"), 0, 5,
     false, -1, false, nullptr},
    // What comes before it and is no command element is passed over.
    {"EarlierNonObjectsSkipped", order(R"(1,"x",null,[],{"commandtype":"ReadFromEchonetDevice","number":3})"), 0, 3,
     false, 3, false, nullptr},
    {"EarlierNullTypeSkipped", order(R"({"commandtype":null,"period":"9"},{"commandtype":"SendDeviceCommand"})"), 0, 6,
     false, -1, false, nullptr},
    {"EarlierBadPeriodSkipped", order(R"({"period":"abc"},{"commandtype":"ReadFromEchonetDevice","period":"60"})"), 60,
     3, false, -1, false, nullptr},
    {"EarlierStopWithoutTypeSkipped", order(R"({"target":"all","number":1},{"commandtype":"hello"})"), 0, 0, false,
     -1, false, nullptr},
    {"EarlierPeriodDoesNotMakeWritePeriodic", order(R"({"period":"2"},{"commandtype":"WriteToEchonetDevice"})"), 0, 4,
     false, -1, false, nullptr},
    {"NoCommandReadByFirstEntry", order(R"({"period":"5"},{"period":"abc"})"), 5, -1, false, -1, false, nullptr},
    {"NoCommandFirstEntryNotObject", order(R"(4,{"period":"5"})"), -2, -1, false, -1, false, ANALIZE_ERROR},
    {"EmptyOrder", order(""), 0, -1, false, -1, false, nullptr},
    {"NotJson", "not json", -1, -1, false, -1, false, PARSE_ERROR},
    {"EmptyText", "", -1, -1, false, -1, false, PARSE_ERROR},
    {"TopLevelArray", "[1,2]", -2, -1, false, -1, false, ANALIZE_ERROR},
    {"OrderNotArray", R"({"order":{"commandtype":"hello"}})", -2, -1, false, -1, false, ANALIZE_ERROR},
    {"EntryNotObjectAfterCommand", order(R"({"commandtype":"hello","number":3},4)"), 0, 0, false, 3, false, nullptr},
    {"CommandTypeNotText", order(R"({"commandtype":3})"), -2, -1, false, -1, false, ANALIZE_ERROR},
};

// Empty fixture; each instance reads one AnalysisCase through GetParam().
class PeriodicAnalysis : public ::testing::TestWithParam<AnalysisCase> {};

TEST_P(PeriodicAnalysis, GivesPeriodKindStopNumberAndWarning) {
    const AnalysisCase& c = GetParam();
    // Capture starts before the record is built, so the constructor's warnings are collected.
    vppcmd_test::CapturedLog log;
    const PeriodicData record(c.message);

    EXPECT_EQ(record.getPeriod(), c.period);
    EXPECT_EQ(record.getCommandKind(), c.kind);
    EXPECT_EQ(record.isStop(), c.stop);
    EXPECT_EQ(record.getNumber(), c.number);
    EXPECT_EQ(record.isTargetAll(), c.targetAll);
    // One-shot follows from the period alone: a row with period 0 must report isOneShot, and every
    // other row must not.
    EXPECT_EQ(record.isOneShot(), c.period == 0);
    // The record keeps the raw text unchanged, including texts that failed to parse.
    EXPECT_EQ(record.getMessage(), c.message);

    // Counts every warning line written from PeriodicData.cpp, so a row that expects a warning
    // also proves that no second one is logged.
    const std::size_t warnings = log.count("W : [PeriodicData.cpp:");
    if (c.warning == nullptr) {
        EXPECT_EQ(warnings, 0u);
    } else {
        EXPECT_EQ(warnings, 1u);
        EXPECT_EQ(log.count(c.warning), 1u) << "expected warning part: " << c.warning;
    }
}

// The name generator gives each instance its row's name, so row names must be distinct valid test
// identifiers.
INSTANTIATE_TEST_SUITE_P(Messages, PeriodicAnalysis, ::testing::ValuesIn(kAnalysisCases),
                         [](const ::testing::TestParamInfo<AnalysisCase>& info) { return info.param.name; });

// A truncated document must log exactly one line, in which the parse-error prefix is followed by
// further text from the parser.
TEST(PeriodicAnalysisWarning, ParseErrorCarriesTheParserText) {
    vppcmd_test::CapturedLog log;
    PeriodicData record("{\"order\":");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = std::string(PARSE_ERROR);
    const std::size_t at = lines[0].find(prefix);
    ASSERT_NE(at, std::string::npos);
    // Requires at least one character after the prefix.
    EXPECT_GT(lines[0].size(), at + prefix.size());
}

// Whether the message is a command at all, whatever else rejects it: the statistics count
// commands apart from texts that are none.
TEST(PeriodicAnalysisCommand, HoldsACommandWhenAnEntryNamesItsType) {
    // holdsCommand() is true when any object entry names its type with a string, even an unknown
    // type or a write refused for its period. A null type, no type at all, non-JSON text and a
    // top-level array give false.
    vppcmd_test::CapturedLog log;
    struct Case {
        std::string message;
        bool holds;
    };
    for (const Case& c : {
             Case{order(R"({"commandtype":"ReadFromEchonetDevice"})"), true},
             Case{order(R"({"commandtype":"Bogus","period":"oneshot"})"), true},
             Case{order(R"({"commandtype":"hello ack"})"), true},
             Case{order(R"({"commandtype":"WriteToEchonetDevice","period":30})"), true},
             Case{order(R"({"type":"x"},{"commandtype":"stop"})"), true},
             Case{order(R"({"commandtype":null})"), false},
             Case{order(R"(1,null,{"commandtype":null},{"commandtype":"hello"})"), true},
             Case{order(R"(1,"x",[],{"period":"5"})"), false},
             Case{order(""), false},
             Case{R"({"trace_id":"t"})", false},
             Case{"not json", false},
             Case{"[1]", false},
         }) {
        // A fresh record is built per case; the streamed message shows which text failed.
        EXPECT_EQ(PeriodicData(c.message).holdsCommand(), c.holds) << c.message;
    }
}

// A clock the tests move by hand.
std::atomic<std::time_t> g_now{1000};
// A plain function, so its address can be passed to setTimeSource; it reads the atomic that the
// tests move.
std::time_t fakeNow() { return g_now.load(); }

class PeriodicDue : public ::testing::Test {
protected:
    // Resets the clock to 1000 and installs the fake source before each test, because the source
    // is set on PeriodicData as a whole, not on one record.
    void SetUp() override {
        g_now = 1000;
        PeriodicData::setTimeSource(&fakeNow);
    }
    // Puts back the default source so later tests are not left on the fake clock.
    void TearDown() override { PeriodicData::setTimeSource(nullptr); }
    // Holds the log capture for the fixture's lifetime, keeping warnings out of the test output.
    vppcmd_test::CapturedLog _log;
};

// Worked times: a new periodic record is due at once. scheduleNext at 1000 with period 60 sets the
// next due time to 1060, so 1059 is not due and 1060 is.
TEST_F(PeriodicDue, PeriodicIsDueAtOnceThenEveryPeriodAfterScheduling) {
    PeriodicData record(order(R"({"commandtype":"ReadFromEchonetDevice","period":60})"));
    EXPECT_TRUE(record.isDue());
    record.scheduleNext();
    g_now = 1059;
    EXPECT_FALSE(record.isDue());
    g_now = 1060;
    EXPECT_TRUE(record.isDue());
    // A copy keeps the due time.
    const PeriodicData copy = record;
    // At 1000 the copy is before its due time of 1060, which shows that the due time came along
    // with the copy and was not reset.
    g_now = 1000;
    EXPECT_FALSE(copy.isDue());
}

// Period 0 is due at every time; a negative period and a rejected message (period -1) are due at
// none. Each is checked at 0, 1000 and 2^40.
TEST_F(PeriodicDue, OneShotIsAlwaysDueAndNegativeNever) {
    const PeriodicData oneShot(order(R"({"commandtype":"hello","period":"oneshot"})"));
    const PeriodicData negative(order(R"({"commandtype":"hello","period":-5})"));
    const PeriodicData rejected("not json");
    // std::time_t{1} << 40 checks a time far beyond 32 bits.
    for (std::time_t t : {std::time_t{0}, std::time_t{1000}, std::time_t{1} << 40}) {
        g_now = t;
        EXPECT_TRUE(oneShot.isDue());
        EXPECT_FALSE(negative.isDue());
        EXPECT_FALSE(rejected.isDue());
    }
}

// With the source reset to nullptr, a period of an hour scheduled now cannot come due while the
// test runs.
TEST_F(PeriodicDue, RestoredClockIsTheSystemTime) {
    PeriodicData::setTimeSource(nullptr);
    PeriodicData record(order(R"({"period":3600})"));
    record.scheduleNext();
    EXPECT_FALSE(record.isDue());
}

}  // namespace
