// HTTP client: retries, replies whatever their status, what goes on the wire, connection
// reuse, the opt-in time-outs and the bound on a reply's size.
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "HttpTestServer.h"
#include "KeepAliveHttpServer.h"
#include "TestSupport.h"
#include "conn/CurlHandlePool.h"
#include "conn/HttpConnectionManager.h"
#include "data/SettingData.h"

using orvvpp::conn::HttpConnectionManager;
using vppcmd_test::HttpTestServer;
using vppcmd_test::KeepAliveHttpServer;

namespace {

// libcurl is initialised once per process, as main does before any worker runs.
class CurlGlobalEnvironment : public ::testing::Environment {
public:
    void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
    void TearDown() override { curl_global_cleanup(); }
};
::testing::Environment* const curlGlobal = ::testing::AddGlobalTestEnvironment(new CurlGlobalEnvironment);

const std::string RESPONSE_XML =
    "<?xml version=\"1.0\"?><commandResponse><status>SUCCESS</status></commandResponse>";
const std::string REQUEST_XML = "<?xml version=\"1.0\"?><commandRequest id=\"L_1\"><command>x</command></commandRequest>";
const std::string RETRY_WARNING = "in http_access : failed to access url : Retry remaining -> ";
const std::string ATTEMPT_FAILED = "in httpPostPlane : failed -> ";

class HttpClientTest : public ::testing::Test {
protected:
    void TearDown() override { orvvpp::data::SettingData::deleteInstance(); }

    void useRetries(int retryNum, int retryInterval, const std::string& more = "") {
        vppcmd_test::useSettings(dir, R"({"cmd_substrate_code":"true","cmd_ssid_generater":"true",)"
                                      R"("http_conn":{"retry_num":)" + std::to_string(retryNum) +
                                          R"(,"retry_interval":)" + std::to_string(retryInterval) + more + "}}");
    }

    // The counters of the retry warnings, in the order they were written.
    std::vector<std::string> retryCounters() const {
        std::vector<std::string> counters;
        for (const auto& line : log.lines()) {
            const auto pos = line.find(RETRY_WARNING);
            if (pos != std::string::npos) {
                counters.push_back(line.substr(pos + RETRY_WARNING.size()));
            }
        }
        return counters;
    }

    vppcmd_test::CapturedLog log;
    vppcmd_test::TempDir dir;
    HttpTestServer server;
};

TEST_F(HttpClientTest, LoggerNotListeningMakesFourAttemptsCountingDown) {
    useRetries(3, 1000);
    HttpTestServer::ClosedPort closed;
    HttpConnectionManager client;
    std::string response;

    EXPECT_EQ(client.httpPost(closed.url(), REQUEST_XML, response), CURLE_COULDNT_CONNECT);
    EXPECT_EQ(log.count(ATTEMPT_FAILED), 4u);
    EXPECT_EQ(retryCounters(), (std::vector<std::string>{"3", "2", "1", "0"}));
    EXPECT_EQ(log.count("D : [HttpConnectionManager.cpp:"), 4u);
    EXPECT_EQ(log.count("] http post send: return code -> 0"), 4u);
    EXPECT_TRUE(response.empty());
}

struct RetryCase {
    int retryNum;
    std::size_t attempts;
    std::vector<std::string> counters;
};

class HttpClientRetryTest : public HttpClientTest, public ::testing::WithParamInterface<RetryCase> {};

// A connection closed without a reply is a failed transfer: each one is retried.
TEST_P(HttpClientRetryTest, EveryDroppedAttemptIsRetriedUpToRetryNum) {
    useRetries(GetParam().retryNum, 1000);
    server.script(std::vector<HttpTestServer::Reply>(5, HttpTestServer::drop()));
    HttpConnectionManager client;
    std::string response;

    EXPECT_EQ(client.httpPost(server.url(), REQUEST_XML, response), CURLE_GOT_NOTHING);
    EXPECT_EQ(server.requests().size(), GetParam().attempts);
    EXPECT_EQ(retryCounters(), GetParam().counters);
}

INSTANTIATE_TEST_SUITE_P(RetryNum, HttpClientRetryTest,
                         ::testing::Values(RetryCase{0, 1, {"0"}}, RetryCase{2, 3, {"2", "1", "0"}},
                                           // A negative setting is out of range: the default 3 applies.
                                           RetryCase{-1, 4, {"3", "2", "1", "0"}},
                                           RetryCase{INT32_MIN, 4, {"3", "2", "1", "0"}}));

TEST_F(HttpClientTest, ErrorStatusWithBodyIsASuccessfulTransfer) {
    useRetries(3, 1000);
    server.script({HttpTestServer::answer(500, RESPONSE_XML)});
    HttpConnectionManager client;
    std::string response;

    EXPECT_EQ(client.httpPost(server.url(), REQUEST_XML, response), CURLE_OK);
    EXPECT_EQ(response, RESPONSE_XML);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(retryCounters().empty());
    EXPECT_TRUE(log.contains("] http post send: return code -> 500"));
}

TEST_F(HttpClientTest, DroppedFirstAttemptIsRetriedAfterOnePause) {
    const int retryIntervalMicros = 200000;
    useRetries(3, retryIntervalMicros);
    server.script({HttpTestServer::drop(), HttpTestServer::answer(200, RESPONSE_XML)});
    HttpConnectionManager client;
    std::string response;

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.httpPost(server.url(), REQUEST_XML, response), CURLE_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(retryIntervalMicros));
    EXPECT_EQ(response, RESPONSE_XML);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(retryCounters(), std::vector<std::string>{"3"});
    EXPECT_TRUE(log.contains("] http post send: return code -> 200"));
}

// Bytes of a broken reply must not end up in front of the next attempt's document.
TEST_F(HttpClientTest, BrokenReplyIsNotKeptInFrontOfTheRetriedOne) {
    useRetries(3, 1000);
    server.script({HttpTestServer::truncated("<?xml version=\"1.0\"?><commandRes"),
                   HttpTestServer::answer(200, RESPONSE_XML)});
    HttpConnectionManager client;
    std::string response = "kept:";

    EXPECT_EQ(client.httpPost(server.url(), REQUEST_XML, response), CURLE_OK);
    EXPECT_EQ(response, "kept:" + RESPONSE_XML);
}

TEST_F(HttpClientTest, AllAttemptsBrokenLeavesTheLastPartialReply) {
    useRetries(1, 1000);
    server.script({HttpTestServer::truncated("first"), HttpTestServer::truncated("second")});
    HttpConnectionManager client;
    std::string response = "kept:";

    EXPECT_EQ(client.httpPost(server.url(), REQUEST_XML, response), CURLE_PARTIAL_FILE);
    EXPECT_EQ(response, "kept:second");
    EXPECT_EQ(log.count(ATTEMPT_FAILED), 2u);
}

TEST_F(HttpClientTest, RequestCarriesHeadersUserAgentAndBody) {
    useRetries(0, 1000);
    HttpConnectionManager client;
    std::string response;

    ASSERT_EQ(client.httpPost(server.url(), REQUEST_XML, response), CURLE_OK);
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string request = server.requests().front();
    const std::string head = request.substr(0, request.find("\r\n\r\n") + 2);
    EXPECT_EQ(head.rfind("POST / HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/xml\r\n"), std::string::npos) << head;
    // The list's second entry, "charset=utf-8", has no colon: libcurl leaves it out rather
    // than send an invalid header line, so every line after the request line is "Name: value".
    for (std::size_t pos = head.find("\r\n") + 2; pos < head.size(); pos = head.find("\r\n", pos) + 2) {
        const std::string line = head.substr(pos, head.find("\r\n", pos) - pos);
        EXPECT_NE(line.find(": "), std::string::npos) << line;
    }
    EXPECT_NE(head.find("\r\nUser-Agent: tarolink/1.0\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(REQUEST_XML.size()) + "\r\n"), std::string::npos)
        << head;
    EXPECT_EQ(request.substr(head.size() + 2), REQUEST_XML);
}

// A self-signed certificate issued to another name is accepted: the gateway's logger makes its own.
TEST_F(HttpClientTest, HttpsUrlIsPostedWithoutCertificateChecks) {
    useRetries(0, 1000);
    HttpTestServer tlsServer(HttpTestServer::Scheme::Https);
    tlsServer.script({HttpTestServer::answer(200, RESPONSE_XML)});
    HttpConnectionManager client;
    std::string response;

    ASSERT_EQ(tlsServer.url().rfind("https://", 0), 0u);
    EXPECT_EQ(client.httpPost(tlsServer.url(), REQUEST_XML, response), CURLE_OK);
    EXPECT_EQ(response, RESPONSE_XML);
    ASSERT_EQ(tlsServer.requests().size(), 1u);
    const std::string request = tlsServer.requests().front();
    EXPECT_EQ(request.substr(request.size() - REQUEST_XML.size()), REQUEST_XML);
}

// Without a body the client must still send a complete (empty) one and not wait for input.
TEST_F(HttpClientTest, EmptyBodyIsPostedAsAnEmptyBody) {
    useRetries(0, 1000);
    HttpConnectionManager client;
    std::string response;

    ASSERT_EQ(client.httpPost(server.url(), "", response), CURLE_OK);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests().front().find("\r\nContent-Length: 0\r\n"), std::string::npos);
}

TEST_F(HttpClientTest, UnknownMethodSendsNothing) {
    useRetries(3, 1000);
    HttpConnectionManager client;
    std::string response;

    EXPECT_EQ(client.http_access(2, server.url(), REQUEST_XML, response), CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_TRUE(server.requests().empty());
}

// Connection reuse to the logger: off, every post opens its own connection and closes it
// after the reply; on, posts reuse an idle one, and a kept connection that the server has
// closed meanwhile is replaced without a failed attempt (retry_num 0 would show it).
struct KeepAliveCase {
    const char* name;
    bool keepAlive;
    bool serverClosesAfterReply;
    std::size_t connections;  // for three posts one after the other
    std::size_t openAfter;    // connections still open after them
};

class KeepAliveTest : public HttpClientTest, public ::testing::WithParamInterface<KeepAliveCase> {
protected:
    void TearDown() override {
        orvvpp::conn::CurlHandlePool::instance().clear();
        HttpClientTest::TearDown();
    }

    void useKeepAlive(bool on) {
        vppcmd_test::useSettings(dir, std::string(R"({"cmd_substrate_code":"true","cmd_ssid_generater":"true",)") +
                                          R"("http_conn":{"retry_num":0},"logger_http":{"keep_alive":)" +
                                          (on ? "true" : "false") + "}}");
    }
};

TEST_P(KeepAliveTest, PostsOneAfterTheOther) {
    useKeepAlive(GetParam().keepAlive);
    KeepAliveHttpServer logger(RESPONSE_XML, {GetParam().serverClosesAfterReply, 1});
    for (int post = 0; post < 3; ++post) {
        HttpConnectionManager client;  // a new one per post, as every command has its own
        std::string response;
        ASSERT_EQ(client.httpPost(logger.url(), REQUEST_XML, response), CURLE_OK) << "post " << post;
        EXPECT_EQ(response, RESPONSE_XML);
    }
    EXPECT_EQ(logger.requests(), 3u);
    EXPECT_EQ(logger.connections(), GetParam().connections);
    EXPECT_EQ(log.count(ATTEMPT_FAILED), 0u);
    // Well within the server's own 5 s idle time-out, so only a close by one side counts.
    const std::size_t openAfter = GetParam().openAfter;
    EXPECT_TRUE(vppcmd_test::waitFor([&] { return logger.openConnections() == openAfter; },
                                     std::chrono::seconds(2)))
        << logger.openConnections() << " open";
}

INSTANTIATE_TEST_SUITE_P(Reuse, KeepAliveTest,
                         ::testing::Values(KeepAliveCase{"off", false, false, 3, 0},
                                           KeepAliveCase{"on", true, false, 1, 1},
                                           KeepAliveCase{"onServerClosesIdle", true, true, 3, 0},
                                           KeepAliveCase{"offServerClosesIdle", false, true, 3, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two posts in flight at once each get a connection of their own (the server answers only
// once both requests are waiting); afterwards both connections are reused.
TEST_F(KeepAliveTest, ConcurrentPostsUseTheirOwnConnections) {
    useKeepAlive(true);
    KeepAliveHttpServer logger(RESPONSE_XML, {false, 2});
    auto post = [&logger](int32_t& result) {
        HttpConnectionManager client;
        std::string response;
        result = client.httpPost(logger.url(), REQUEST_XML, response);
    };
    for (int round = 0; round < 2; ++round) {
        int32_t first = -2;
        int32_t second = -2;
        std::thread a(post, std::ref(first));
        std::thread b(post, std::ref(second));
        a.join();
        b.join();
        EXPECT_EQ(first, CURLE_OK) << "round " << round;
        EXPECT_EQ(second, CURLE_OK) << "round " << round;
    }
    EXPECT_EQ(logger.requests(), 4u);
    EXPECT_EQ(logger.connections(), 2u);
}

struct TimeoutCase {
    const char* name;
    std::string settings;  // added to the http_conn section
    int32_t result;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class HttpClientTimeoutTest : public HttpClientTest, public ::testing::WithParamInterface<TimeoutCase> {};

// A logger that takes a second to answer: waited for without a time-out, given up on with one.
TEST_P(HttpClientTimeoutTest, SlowAnswerIsWaitedForUnlessATimeoutIsSet) {
    useRetries(0, 1000, GetParam().settings);
    server.script({HttpTestServer::answerAfter(1000, 200, RESPONSE_XML)});
    HttpConnectionManager client;
    std::string response;

    EXPECT_EQ(client.httpPost(server.url(), REQUEST_XML, response), GetParam().result);
    EXPECT_EQ(response, GetParam().result == CURLE_OK ? RESPONSE_XML : "");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, HttpClientTimeoutTest,
    ::testing::Values(TimeoutCase{"Default", "", CURLE_OK}, TimeoutCase{"Zero", R"(,"timeout":0)", CURLE_OK},
                      // A negative value means none too, rather than a refused option.
                      TimeoutCase{"Negative", R"(,"timeout":-5)", CURLE_OK},
                      TimeoutCase{"Shorter", R"(,"timeout":300)", CURLE_OPERATION_TIMEDOUT},
                      // The connect time-out does not bound the wait for the answer.
                      TimeoutCase{"ConnectOnly", R"(,"connect_timeout":300)", CURLE_OK}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) { return info.param.name; });

TEST_F(HttpClientTest, TimedOutTransferIsRetriedLikeAnyFailure) {
    useRetries(1, 1000, R"(,"timeout":300)");
    server.script({HttpTestServer::silent(), HttpTestServer::silent()});
    HttpConnectionManager client;
    std::string response;

    EXPECT_EQ(client.httpPost(server.url(), REQUEST_XML, response), CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(log.count(ATTEMPT_FAILED + "Timeout was reached"), 2u);
    EXPECT_EQ(retryCounters(), (std::vector<std::string>{"1", "0"}));
    EXPECT_TRUE(vppcmd_test::waitFor([&] { return server.requests().size() == 2; }));
    EXPECT_TRUE(response.empty());
}

TEST_F(HttpClientTest, ConnectTimeoutEndsAnUnansweredHandshake) {
    useRetries(0, 1000, R"(,"connect_timeout":300)");
    HttpTestServer::FullPort full;
    HttpConnectionManager client;
    std::string response;

    EXPECT_EQ(client.httpPost(full.url(), REQUEST_XML, response), CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(log.count(ATTEMPT_FAILED + "Timeout was reached"), 1u);
}

struct SizeCase {
    const char* name;
    std::size_t bytes;
    int32_t result;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class HttpClientReplySizeTest : public HttpClientTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(HttpClientReplySizeTest, ReplyUpToTheBoundIsKeptALongerOneFails) {
    useRetries(0, 1000);
    server.script({HttpTestServer::answer(200, std::string(GetParam().bytes, 'r'))});
    HttpConnectionManager client;
    std::string response;

    EXPECT_EQ(client.httpPost(server.url(), REQUEST_XML, response), GetParam().result);
    EXPECT_LE(response.size(), HttpConnectionManager::MAX_REPLY_BYTES);
    const bool kept = GetParam().result == CURLE_OK;
    if (kept) {
        EXPECT_EQ(response.size(), GetParam().bytes);
    }
    EXPECT_EQ(log.count("E : [HttpConnectionManager.cpp:"), kept ? 0u : 1u);
    EXPECT_EQ(log.count("] in httpPostPlane : reply larger than 16777216 bytes : transfer ended"), kept ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, HttpClientReplySizeTest,
    ::testing::Values(SizeCase{"AtTheBound", HttpConnectionManager::MAX_REPLY_BYTES, CURLE_OK},
                      SizeCase{"OneByteMore", HttpConnectionManager::MAX_REPLY_BYTES + 1, CURLE_WRITE_ERROR}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

// A logger that streams without end: every attempt stops at the bound with one error line,
// and the reply kept never grows past it, however many attempts are made.
TEST_F(HttpClientTest, EndlessReplyStopsAtTheBoundOnEveryAttempt) {
    useRetries(1, 1000);
    server.script({HttpTestServer::endless(), HttpTestServer::endless()});
    HttpConnectionManager client;
    std::string response;

    EXPECT_EQ(client.httpPost(server.url(), REQUEST_XML, response), CURLE_WRITE_ERROR);
    EXPECT_GT(response.size(), 0u);
    EXPECT_LE(response.size(), HttpConnectionManager::MAX_REPLY_BYTES);
    EXPECT_EQ(log.count("] in httpPostPlane : reply larger than 16777216 bytes : transfer ended"), 2u);
    EXPECT_EQ(retryCounters(), (std::vector<std::string>{"1", "0"}));
}

}  // namespace
