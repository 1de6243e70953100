// The MQTT layer's configuration file: where it is looked for, what it may hold, and call order.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "MosquittoBroker.h"
#include "MqttifFixture.h"
#include "mqttif.h"
#include "mqttif_config.h"

namespace vppcmd_test {
namespace {

// 128 bytes: one more than a topic may hold.
#define LONG_TOPIC                                                                                 \
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789" \
    "abcdef0123456789abcdef0123456789abcdef"

// One case of configuration that initialize must refuse: its gtest name, the file content, and a
// fragment the single error line must contain.
struct BadConfigCase {
    const char* name;
    const char* content;  // nullptr: the file does not exist
    const char* message;  // expected in the one stderr line
};

// Makes gtest print a failing case by its name rather than by its bytes.
void PrintTo(const BadConfigCase& c, std::ostream* os) { *os << c.name; }

// Combines the layer's fixture, with its temporary directory and its calls, with one BadConfigCase
// per instance.
class MqttifBadConfigTest : public MqttifTest, public testing::WithParamInterface<BadConfigCase> {};

TEST_P(MqttifBadConfigTest, InitializeFailsWithOneClearLine) {
    const std::string path = _dir.path() + "/mqttif.conf";
    if (GetParam().content != nullptr) {
        _dir.write("mqttif.conf", GetParam().content);
    }
    // The path is set even when no file was written, so the Missing case's error has to name this
    // exact path.
    mqttif_setConfigPath(path.c_str());

    testing::internal::CaptureStderr();
    EXPECT_NE(initialize(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("mqttif: "), std::string::npos) << err;
    EXPECT_NE(err.find(path), std::string::npos) << err;
    EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
    // Exactly one newline means the whole refusal is reported in a single line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // The layer stays closed: the next step is refused.
    testing::internal::CaptureStderr();
    // A failed initialize leaves the layer closed, so setMode is refused. Its own output is
    // captured only so that it can be thrown away.
    EXPECT_NE(setMode(MODE_MQTT), 0);
    testing::internal::GetCapturedStderr();
}

// LongClientIdMakesLongTopics works out as follows. The command topic is built as "orvvpp/" +
// client_id + "/command", as the topics checked further down show, so a 128-byte id gives 7 + 128
// + 8 = 143 bytes. That is refused even though no topic was written out in the file. HugeNumber is
// refused as invalid JSON because 1e400 lies outside the range of a double.
INSTANTIATE_TEST_SUITE_P(
    Files, MqttifBadConfigTest,
    testing::Values(BadConfigCase{"Missing", nullptr, "cannot read configuration file"},
                    BadConfigCase{"NotJson", "{\"qos\": 1", "is not valid JSON"},
                    BadConfigCase{"TrailingText", "{\"qos\": 1} x", "is not valid JSON"},
                    BadConfigCase{"HugeNumber", "{\"qos\": 1e400}", "is not valid JSON"},
                    BadConfigCase{"NotAnObject", "[1, 2]", "must hold one JSON object"},
                    BadConfigCase{"UriNumber", "{\"broker_uri\": 1883}", "\"broker_uri\" must be a non-empty string"},
                    BadConfigCase{"UnknownScheme", "{\"broker_uri\": \"http://127.0.0.1\"}", "must begin with tcp://"},
                    BadConfigCase{"WildcardPublishTopic", "{\"topic_pub\": \"a/#\"}", "must not contain the wildcards"},
                    BadConfigCase{"WildcardCommandTopic", "{\"topic_sub\": \"site/+/in\"}",
                                  "\"topic_sub\" must not contain the wildcards + or #"},
                    BadConfigCase{"LongCommandTopic", "{\"topic_sub\": \"" LONG_TOPIC "\"}",
                                  "\"topic_sub\" too long: 128 bytes, the most is 127"},
                    BadConfigCase{"LongResultTopic", "{\"topic_pub\": \"" LONG_TOPIC "\"}",
                                  "\"topic_pub\" too long: 128 bytes, the most is 127"},
                    BadConfigCase{"LongClientIdMakesLongTopics", "{\"client_id\": \"" LONG_TOPIC "\"}",
                                  "\"topic_sub\" too long: 143 bytes, the most is 127"},
                    BadConfigCase{"WebSocketScheme", "{\"broker_uri\": \"ws://127.0.0.1\"}", "must begin with tcp:// or ssl://"},
                    BadConfigCase{"PortOutOfRange", "{\"broker_uri\": \"tcp://h:65536\"}", "with a port from 1 to 65535"},
                    BadConfigCase{"WildcardAvailabilityTopic", "{\"availability_topic\": \"a/+/s\"}",
                                  "\"availability_topic\" must not contain the wildcards"},
                    BadConfigCase{"UriListWithANumber", "{\"broker_uri\": [\"tcp://a\", 1]}",
                                  "\"broker_uri\" must be a non-empty string or an array of them"},
                    BadConfigCase{"EmptyUriList", "{\"broker_uri\": []}",
                                  "\"broker_uri\" must be a non-empty string or an array of them"},
                    BadConfigCase{"BadUriInList", "{\"broker_uri\": [\"tcp://a\", \"ws://b\"]}",
                                  "must begin with tcp:// or ssl://"},
                    BadConfigCase{"MixedSchemes", "{\"broker_uri\": [\"tcp://a\", \"ssl://b\"]}",
                                  "\"broker_uri\" must list only tcp:// or only ssl:// brokers"}),
    [](const testing::TestParamInfo<BadConfigCase>& info) { return std::string(info.param.name); });

// A wrong type or a value out of its row's range keeps the default, with one warning naming the
// key, the value and the default: a start serves instead of failing under its unit for ever.
struct RefusedValueCase {
    // One value that is refused and replaced by its default, without failing the parse.
    const char* name;
    const char* content;
    const char* key;
    const char* found;       // the value as the warning shows it
    // The default as the warning names it; for client_id this is a description, not a value.
    const char* defaultUsed;
};

class MqttifRefusedValueTest : public testing::TestWithParam<RefusedValueCase> {};

// The parse must succeed with exactly one note, for the right key, naming the found value and the
// default used. The loop then compares every non-derived key with a default Config, so the refused
// value must leave nothing changed. Derived keys are skipped.
TEST_P(MqttifRefusedValueTest, TheDefaultIsTakenAndNamed) {
    const auto& c = GetParam();
    mqttif::Config config;
    std::string error;
    ASSERT_TRUE(mqttif::parseConfig(c.content, "memory", config, error)) << error;
    ASSERT_EQ(config.notes.size(), 1u);
    EXPECT_EQ(config.notes[0].key, c.key);
    // An empty text is named by what is wrong with it, not by the value.
    const std::string named = *c.found != '\0' ? std::string("found ") + c.found : "must not be empty";
    EXPECT_NE(config.notes[0].reason.find(named), std::string::npos) << config.notes[0].reason;
    EXPECT_EQ(config.notes[0].defaultUsed, c.defaultUsed);
    const mqttif::Config defaults;
    for (std::size_t i = 0; i < mqttif::configKeyCount(); ++i) {
        const auto& key = mqttif::configKeys()[i];
        if (!key.derived) {
            EXPECT_EQ(mqttif::configValueText(config, key), mqttif::configValueText(defaults, key)) << key.name;
        }
    }
}

// For example, KeepaliveTooShort gives keepalive 3, which is below the lowest allowed value of 5,
// so the parser keeps 60. OldTimeoutZero shows that the old key is range-checked just like
// connect_timeout_ms.
INSTANTIATE_TEST_SUITE_P(
    Values, MqttifRefusedValueTest,
    testing::Values(RefusedValueCase{"QosAsText", R"({"qos": "1"})", "qos", "\"1\"", "1"},
                    RefusedValueCase{"QosTwo", R"({"qos": 2})", "qos", "2", "1"},
                    RefusedValueCase{"KeepaliveFraction", R"({"keepalive": 1.5})", "keepalive", "1.5", "60"},
                    RefusedValueCase{"KeepaliveTooShort", R"({"keepalive": 3})", "keepalive", "3", "60"},
                    RefusedValueCase{"TimeoutZero", R"({"connect_timeout_ms": 0})", "connect_timeout_ms", "0",
                                     "10000"},
                    RefusedValueCase{"OldTimeoutZero", R"({"connect_timeout": 0})", "connect_timeout", "0",
                                     "10000"},
                    RefusedValueCase{"EmptyClientId", R"({"client_id": ""})", "client_id", "", "made from the host name"},
                    RefusedValueCase{"PasswordNumber", R"({"password": 7})", "password", "7", "\"\""},
                    RefusedValueCase{"NegativeQueue", R"({"max_queued": -1})", "max_queued", "-1", "1000"},
                    RefusedValueCase{"RetainAsNumber", R"({"availability_retain": 1})", "availability_retain", "1",
                                     "true"},
                    RefusedValueCase{"UnknownVersion", R"({"protocol_version": "3.1"})", "protocol_version",
                                     "\"3.1\"", "\"auto\""},
                    RefusedValueCase{"ReconnectMaxZero", R"({"reconnect_max": 0})", "reconnect_max", "0", "10"},
                    RefusedValueCase{"PacketSizeTooSmall", R"({"max_packet_size": 100})", "max_packet_size", "100",
                                     "1048576"}),
    [](const testing::TestParamInfo<RefusedValueCase>& info) { return std::string(info.param.name); });

// keepalive 3 once ended every start; now the layer serves with one warning.
TEST_F(MqttifTest, AnOutOfRangeValueStartsWithOneWarning) {
    // write returns the full path of the file it created, and that path is handed straight to the
    // layer.
    mqttif_setConfigPath(_dir.write("mqttif.conf", R"({"keepalive": 3})").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(initialize(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // The warning names the rule, the found value and the default that replaces it, all in one
    // line.
    EXPECT_NE(err.find("\"keepalive\" must be a whole number 0 (off) or from 5 to 65535, found 3: using the default 60"),
              std::string::npos)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// The seconds of older files still count, with a warning; the new key wins over the old one.
TEST(MqttifParseConfigTest, TheOldConnectTimeoutInSecondsIsReadWithAWarning) {
    // A null reason means the case must produce no note at all.
    struct Case {
        const char* content;
        int ms;
        const char* reason;
    };
    // Old seconds are converted to milliseconds, so 7 becomes 7000. When both keys are present the
    // new one wins (2500) and the old one only earns a note. With the new key alone, nothing is
    // noted.
    for (const Case& c : {Case{R"({"connect_timeout": 7})", 7000, "is deprecated: write \"connect_timeout_ms\": 7000"},
                          Case{R"({"connect_timeout": 7, "connect_timeout_ms": 2500})", 2500,
                               "is deprecated and ignored: \"connect_timeout_ms\" is set"},
                          Case{R"({"connect_timeout_ms": 2500})", 2500, nullptr}}) {
        SCOPED_TRACE(c.content);
        mqttif::Config config;
        std::string error;
        ASSERT_TRUE(mqttif::parseConfig(c.content, "memory", config, error)) << error;
        EXPECT_EQ(config.connectTimeoutMs, c.ms);
        if (c.reason == nullptr) {
            EXPECT_TRUE(config.notes.empty());
        } else {
            ASSERT_EQ(config.notes.size(), 1u);
            // rfind with position 0 matches only at the start, so the note must begin with the
            // expected reason.
            EXPECT_EQ(config.notes[0].reason.rfind(c.reason, 0), 0u) << config.notes[0].reason;
            // No default was substituted in either case, so defaultUsed stays empty.
            EXPECT_EQ(config.notes[0].defaultUsed, "");
        }
    }
}

// A misspelled key does not stop initialize, but it is named in the output so the mistake can be
// seen.
TEST_F(MqttifTest, UnknownKeyIsReportedButAccepted) {
    mqttif_setConfigPath(_dir.write("mqttif.conf", R"({"qos": 0, "brokr_uri": "tcp://x:1"})").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(initialize(), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("unknown key \"brokr_uri\" ignored"), std::string::npos);
}

// The text parser alone: no file, no output, unknown keys handed back for the caller to report.
TEST(MqttifParseConfigTest, ParsesATextWithoutFilesOrOutput) {
    // parseConfig writes nothing itself. Its caller decides what to print from the notes, the
    // error and ignoredKeys.
    mqttif::Config config;
    std::string error;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(mqttif::parseConfig(R"({"client_id": "gw", "qos": 0, "extra": 1})", "memory", config, error));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(config.qos, 0);
    // No topic_pub was given, so it is built from client_id "gw".
    EXPECT_EQ(config.topicPub, "orvvpp/gw/result");
    EXPECT_EQ(config.ignoredKeys, std::vector<std::string>{"extra"});

    mqttif::Config bad;
    // The second argument is the name used in messages, which is why the error begins
    // "configuration file memory".
    EXPECT_FALSE(mqttif::parseConfig("[[[[", "memory", bad, error));
    EXPECT_EQ(error.find("configuration file memory is not valid JSON"), 0u) << error;
}

// Defaults come first: one broker, reconnect_max 10, and the protocol version left automatic.
TEST(MqttifParseConfigTest, ReadsABrokerListAndTheRetrySettings) {
    mqttif::Config defaults;
    std::string error;
    ASSERT_TRUE(mqttif::parseConfig("{}", "memory", defaults, error)) << error;
    EXPECT_EQ(defaults.reconnectMax, 10);
    EXPECT_EQ(defaults.protocolVersion, mqttif::ProtocolVersion::automatic);
    ASSERT_EQ(defaults.brokers.size(), 1U);
    EXPECT_EQ(defaults.brokers[0].uri, "tcp://127.0.0.1:1883");

    mqttif::Config config;
    ASSERT_TRUE(mqttif::parseConfig(
        R"({"broker_uri": ["ssl://a.example:8884", "ssl://[::1]"], "protocol_version": "3.1.1", "reconnect_max": 5})",
        "memory", config, error))
        << error;
    ASSERT_EQ(config.brokers.size(), 2U);
    EXPECT_EQ(config.brokers[0].host, "a.example");
    EXPECT_EQ(config.brokers[0].port, 8884);
    EXPECT_EQ(config.brokers[1].host, "::1");
    EXPECT_EQ(config.brokers[1].port, 8883);
    EXPECT_EQ(config.brokerUri, "ssl://a.example:8884");
    EXPECT_EQ(mqttif::brokerList(config), "ssl://a.example:8884, ssl://[::1]");
    EXPECT_EQ(config.protocolVersion, mqttif::ProtocolVersion::v311);
    EXPECT_EQ(config.reconnectMax, 5);

    mqttif::Config single;
    // A single string gives a one-item list, and the protocol version "5" selects v5.
    ASSERT_TRUE(mqttif::parseConfig(R"({"broker_uri": "tcp://b:1", "protocol_version": "5"})", "memory", single, error));
    EXPECT_EQ(mqttif::brokerList(single), "tcp://b:1");
    EXPECT_EQ(single.protocolVersion, mqttif::ProtocolVersion::v5);
}

// No explicit path is set, so MQTTIF_CONF decides which file is read. Its client_id shows up in
// the derived command topic.
TEST_F(MqttifTest, EnvironmentNamesTheFileWhenNoPathIsSet) {
    MosquittoBroker broker;
    const std::string fromEnv = _dir.write(
        "env.conf", "{\"broker_uri\": " + quoted(broker.uri()) + ", \"client_id\": \"from-env\"}");
    setenv("MQTTIF_CONF", fromEnv.c_str(), 1);
    openSession();
    char topic[MQTTIF_TOPIC_BUFFER_SIZE];
    ASSERT_EQ(getTopicSub(topic), 0);
    EXPECT_STREQ(topic, "orvvpp/from-env/command");
}

// The file named by the environment does not exist, so initialize succeeds only if the explicit
// path is the one read.
TEST_F(MqttifTest, ExplicitPathWinsOverTheEnvironment) {
    setenv("MQTTIF_CONF", (_dir.path() + "/absent.conf").c_str(), 1);
    mqttif_setConfigPath(_dir.write("mqttif.conf", "{}").c_str());
    EXPECT_EQ(initialize(), 0);
}

// When the file named by MQTTIF_CONF is missing, initialize fails rather than falling back to
// defaults, and the message names that file.
TEST_F(MqttifTest, MissingFileNamedByTheEnvironmentFails) {
    setenv("MQTTIF_CONF", (_dir.path() + "/absent.conf").c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_NE(initialize(), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("absent.conf"), std::string::npos);
}

// Without this file and with no other path, initialize takes the defaults and prints nothing. A
// machine that has the file cannot show this, so the test is skipped there.
TEST_F(MqttifTest, MissingDefaultFileMeansDefaults) {
    if (std::filesystem::exists("/usr/local/etc/orvvpp/mqttif.conf")) {
        GTEST_SKIP() << "this machine has a default MQTT layer configuration";
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(initialize(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The required order is initialize, setMode, setup, and only then the topic and send calls. Before
// initialize every call fails. After it, a second initialize, setup before setMode, a mode or app
// value past the known ones, a repeated setMode, and getTopicPub before setup all fail too. Their
// output is captured and thrown away.
TEST_F(MqttifTest, CallsOutOfOrderOrWithUnknownValuesFail) {
    char topic[MQTTIF_TOPIC_BUFFER_SIZE];
    mqttif_setConfigPath(_dir.write("mqttif.conf", "{}").c_str());
    testing::internal::CaptureStderr();
    EXPECT_NE(setMode(MODE_MQTT), 0);
    EXPECT_NE(setup(APP_DEZ), 0);
    EXPECT_NE(getTopicPub(topic), 0);
    EXPECT_NE(getTopicSub(topic), 0);
    EXPECT_NE(dataSend(1, 0, "{}", nullptr), 0);

    ASSERT_EQ(initialize(), 0);
    EXPECT_NE(initialize(), 0);
    EXPECT_NE(setup(APP_DEZ), 0);
    EXPECT_NE(setMode(MODE_MQTT + 1), 0);
    ASSERT_EQ(setMode(MODE_MQTT), 0);
    EXPECT_NE(setMode(MODE_MQTT), 0);
    EXPECT_NE(setup(APP_DEZ + 1), 0);
    EXPECT_NE(getTopicPub(topic), 0);
    testing::internal::GetCapturedStderr();
}

// destroy is allowed without a session, even twice, and leaves the reported status at 0.
TEST_F(MqttifTest, DestroyWithoutInitializeIsHarmless) {
    destroy();
    destroy();
    EXPECT_EQ(getConnectStatus(), 0);
}

// The first TLS file that cannot be opened is named with its key; readable ones and empty
// keys pass.
TEST(MqttifTlsFiles, TheFirstUnreadableOneIsNamedWithItsKey) {
    // Empty strings mean a file is not set and are skipped. The set files are checked in the order
    // ca, cert, key, and the first failure is returned with its key and the system's error text.
    // Their contents are not checked.
    TempDir dir;
    const std::string good = dir.write("ca.pem", "not checked as PEM here\n");
    const std::string missing = dir.path() + "/missing.pem";
    struct Case {
        std::string ca, cert, key, expected;
    };
    const std::vector<Case> cases = {
        {"", "", "", ""},
        {good, good, good, ""},
        {missing, "", "", "ca_file " + missing + ": No such file or directory"},
        {good, dir.path(), "", "cert_file " + dir.path() + ": Is a directory"},
        {good, good, missing, "key_file " + missing + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        mqttif::Config config;
        config.caFile = c.ca;
        config.certFile = c.cert;
        config.keyFile = c.key;
        EXPECT_EQ(mqttif::unreadableTlsFile(config), c.expected) << c.ca << " " << c.cert << " " << c.key;
    }
}

// The longest topics that fit are taken as they are.
TEST(MqttifTopicTest, TopicsOfTheMostBytesAreTaken) {
    // 127 bytes is the most a topic may hold, and such a topic is kept unchanged; the LONG_TOPIC
    // cases show that one byte more is refused.
    const std::string longest(127, 't');
    mqttif::Config config;
    std::string error;
    ASSERT_TRUE(mqttif::parseConfig(R"({"topic_sub": ")" + longest + R"(", "topic_pub": ")" + longest + R"("})",
                                    "memory", config, error))
        << error;
    EXPECT_EQ(config.topicSub, longest);
    EXPECT_EQ(config.topicPub, longest);
}

}  // namespace
}  // namespace vppcmd_test
