// Logger connecter: empty requests stay local, everything else goes to the logger_url setting.
#include <string>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "HttpTestServer.h"
#include "TestSupport.h"
#include "conn/LowerConnecter.h"
#include "data/SettingData.h"

using orvvpp::conn::LowerConnecter;
using vppcmd_test::HttpTestServer;

namespace {

// A request document that is not empty, so it goes out to the logger.
const std::string REQUEST_XML = "<?xml version=\"1.0\"?><commandRequest id=\"L_1\"/>";
// Scripted logger answer, compared byte for byte with what the connecter returns.
const std::string RESPONSE_XML = "<?xml version=\"1.0\"?><commandResponse><status>SUCCESS</status></commandResponse>";

// Each test writes its own settings into a temporary directory and runs a local HTTP server.
class LowerConnecterTest : public ::testing::Test {
protected:
    // Deleting the settings singleton makes the next test load its own file rather than reuse this
    // one.
    void TearDown() override { orvvpp::data::SettingData::deleteInstance(); }

    // retry_num 0 makes a failed transfer return after a single attempt.
    void useLoggerUrl(const std::string& url) {
        vppcmd_test::useSettings(dir, R"({"cmd_substrate_code":"true","cmd_ssid_generater":"true",)"
                                      R"("http_conn":{"retry_num":0,"retry_interval":1000},)"
                                      R"("logger_http":{"logger_url":")" + url + R"("}})");
    }

    vppcmd_test::CapturedLog log;
    vppcmd_test::TempDir dir;
    HttpTestServer server;
};

// An empty request returns before any HTTP work: the response keeps its value and nothing is
// logged.
TEST_F(LowerConnecterTest, EmptyRequestIsRefusedWithoutTraffic) {
    useLoggerUrl(server.url());
    LowerConnecter connecter;
    std::string response = "untouched";

    EXPECT_EQ(connecter.sendToLogger("", response), LowerConnecter::RESULT_EMPTY_REQUEST);
    // The value -100 is pinned, since callers may compare against the number.
    EXPECT_EQ(LowerConnecter::RESULT_EMPTY_REQUEST, -100);
    EXPECT_EQ(response, "untouched");
    EXPECT_TRUE(log.lines().empty());
    // A request that does go out shows that nothing was queued up before it.
    ASSERT_EQ(connecter.sendToLogger(REQUEST_XML, response), 0);
    EXPECT_EQ(server.requests().size(), 1u);
}

// The path of logger_url becomes the request target, so the full URL is used as configured.
TEST_F(LowerConnecterTest, PostsToTheConfiguredLoggerUrl) {
    useLoggerUrl("http://127.0.0.1:" + std::to_string(server.port()) + "/logger/command");
    server.script({HttpTestServer::answer(200, RESPONSE_XML)});
    LowerConnecter connecter;
    std::string response;

    EXPECT_EQ(connecter.sendToLogger(REQUEST_XML, response), 0);
    EXPECT_EQ(response, RESPONSE_XML);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests().front().rfind("POST /logger/command HTTP/1.1\r\n", 0), 0u);
}

// The libcurl code reaches the caller unchanged, and the response stays empty.
TEST_F(LowerConnecterTest, TransferFailureIsReportedUnchanged) {
    HttpTestServer::ClosedPort closed;
    useLoggerUrl(closed.url());
    LowerConnecter connecter;
    std::string response;

    EXPECT_EQ(connecter.sendToLogger(REQUEST_XML, response), CURLE_COULDNT_CONNECT);
    EXPECT_TRUE(response.empty());
}

}  // namespace
