// What the logger command tests share: settings aimed at a loopback logger, canned replies,
// the request documents the logger received and the parsed reply messages.
#pragma once

#include <gtest/gtest.h>
#include <sys/time.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <picojson.h>
#include <tinyxml2.h>

#include "CommandLogLines.h"
#include "HttpTestServer.h"
#include "TestSupport.h"
#include "wire/JsonParse.h"
#include "data/SettingData.h"

namespace vppcmd_test {

inline picojson::value parsedJson(const std::string& json) {
    picojson::value value;
    EXPECT_EQ(orvvpp::wire::parseJson(json, value), "") << json;
    return value;
}

inline picojson::object elementOf(const std::string& json) {
    const picojson::value value = parsedJson(json);
    return value.is<picojson::object>() ? value.get<picojson::object>() : picojson::object();
}

// 2026-01-02 03:04:05.000007 UTC: send time and time stamp of a command that uses it.
inline timeval fixedTime() { return timeval{1767323045, 7}; }
inline const std::string FIXED_TIMESTAMP = "2026-01-02T03:04:05.000007Z";

// A commandResponse with `status` and, when given, a responseData of `<p x="key">value</p>`.
inline std::string deviceResponse(const std::string& status,
                                  const std::vector<std::pair<std::string, std::string>>& entries = {},
                                  bool withResponseData = true) {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<commandResponse id=\"L_1\" loggerId=\"L\" "
                       "plantId=\"P\">\n  <status>" + status + "</status>\n";
    if (withResponseData) {
        body += "  <responseData>\n";
        for (const auto& [key, value] : entries) {
            body += "    <p x=\"" + key + "\">" + value + "</p>\n";
        }
        body += "  </responseData>\n";
    }
    return body + "</commandResponse>\n";
}

// The body of a raw HTTP request as the test server kept it.
inline std::string bodyOf(const std::string& rawRequest) {
    const std::size_t end = rawRequest.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : rawRequest.substr(end + 4);
}

// The children of the request's requestData: (name, x attribute, text) in document order.
struct RequestItem {
    std::string name;
    std::string x;
    std::string text;
    bool operator==(const RequestItem& other) const {
        return name == other.name && x == other.x && text == other.text;
    }
};

inline std::ostream& operator<<(std::ostream& out, const RequestItem& item) {
    return out << "<" << item.name << " x=\"" << item.x << "\">" << item.text;
}

struct RequestDocument {
    std::string command;
    std::map<std::string, std::string> rootAttributes;
    std::vector<RequestItem> items;
};

inline RequestDocument requestDocument(const std::string& body) {
    RequestDocument document;
    tinyxml2::XMLDocument doc;
    EXPECT_EQ(doc.Parse(body.c_str(), body.size()), tinyxml2::XML_SUCCESS) << body;
    const tinyxml2::XMLElement* root = doc.FirstChildElement("commandRequest");
    if (root == nullptr) {
        ADD_FAILURE() << "no commandRequest in " << body;
        return document;
    }
    for (const tinyxml2::XMLAttribute* a = root->FirstAttribute(); a != nullptr; a = a->Next()) {
        document.rootAttributes[a->Name()] = a->Value();
    }
    const tinyxml2::XMLElement* command = root->FirstChildElement("command");
    document.command = command != nullptr && command->GetText() != nullptr ? command->GetText() : "";
    const tinyxml2::XMLElement* data = root->FirstChildElement("requestData");
    for (const tinyxml2::XMLElement* e = data != nullptr ? data->FirstChildElement() : nullptr; e != nullptr;
         e = e->NextSiblingElement()) {
        const char* x = e->Attribute("x");
        document.items.push_back({e->Name(), x != nullptr ? x : "", e->GetText() != nullptr ? e->GetText() : ""});
    }
    return document;
}

// Settings whose logger_url is a loopback test server; no HTTP retries, harmless generators.
class LoggerCommandTest : public ::testing::Test {
protected:
    void TearDown() override { orvvpp::data::SettingData::deleteInstance(); }

    // `extraMembers` are further top-level members of the settings file, e.g.
    // R"("return_param":{"countup_number":true})".
    void useLogger(const std::string& url, const std::string& extraMembers = "") {
        useSettings(dir, R"({"cmd_substrate_code":"true","cmd_ssid_generater":"true",)"
                         R"("http_conn":{"retry_num":0,"retry_interval":1000},)"
                         R"("logger_http":{"logger_url":")" +
                             url + "\"}" + (extraMembers.empty() ? "" : "," + extraMembers) + "}");
    }
    // The test server as the logger, answering each request with `bodies` in turn.
    void answerWith(const std::vector<std::string>& bodies, const std::string& extraMembers = "") {
        std::vector<HttpTestServer::Reply> replies;
        for (const std::string& body : bodies) {
            replies.push_back(HttpTestServer::answer(200, body));
        }
        server.script(replies);
        useLogger(server.url(), extraMembers);
    }
    // The request document of the `index`th request that reached the test server.
    RequestDocument sentRequest(std::size_t index = 0) const {
        const std::vector<std::string> requests = server.requests();
        if (index >= requests.size()) {
            ADD_FAILURE() << "only " << requests.size() << " request(s) arrived";
            return RequestDocument();
        }
        return requestDocument(bodyOf(requests[index]));
    }

    CapturedLog log;
    TempDir dir;
    HttpTestServer server;
};

// The captured lines without line numbers, each XML document after "-> " shortened to "XML".
inline std::vector<std::string> logShape(const CapturedLog& log) {
    std::vector<std::string> lines = linesWithoutNumbers(log);
    for (std::string& line : lines) {
        const std::size_t xml = line.find("-> <?xml");
        if (xml != std::string::npos) {
            line = line.substr(0, xml) + "-> XML";
        }
    }
    return lines;
}

// The first item of a reply message's "values".
inline picojson::object firstItem(const std::string& message) {
    const picojson::value parsed = parsedJson(message);
    if (!parsed.is<picojson::object>() || !parsed.contains("values") || !parsed.get("values").is<picojson::array>() ||
        parsed.get("values").get<picojson::array>().empty()) {
        ADD_FAILURE() << "no values item in " << message;
        return picojson::object();
    }
    return parsed.get("values").get<picojson::array>().front().get<picojson::object>();
}

}  // namespace vppcmd_test
