// Fuzz target: a request body as vpplogger's front reads it, and the response that echoes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "FuzzSupport.h"
#include "front/RefusalCode.h"
#include "front/RequestFields.h"
#include "front/RequestParser.h"
#include "front/ResponseWriter.h"
#include "wire/XmlText.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vppcmd_fuzz::quietProcess();
    return 0;
}

namespace {

namespace code = orvvpp::front::code;
using orvvpp::front::Request;
using orvvpp::front::Response;

// The response must be a document the daemon reads, with the ids as they came.
void checkEcho(const Request& request, const Response& response) {
    const std::string text = orvvpp::front::ResponseWriter::write(request, response);
    tinyxml2::XMLDocument doc;
    if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
        std::abort();
    }
    const auto* root = doc.FirstChildElement("commandResponse");
    if (root == nullptr || request.id != root->Attribute("id") || request.loggerId != root->Attribute("loggerId") ||
        request.plantId != root->Attribute("plantId")) {
        std::abort();
    }
}

}  // namespace

// One parser for every input, as the front keeps one: a body must leave nothing for the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static orvvpp::front::RequestParser parser;
    static const std::set<std::string> refusals = {code::NOT_XML, code::WRONG_ROOT, code::MISSING_FIELD,
                                                   code::BAD_FIELD};
    Request request;
    Response refusal;
    if (!parser.parse(vppcmd_fuzz::inputText(data, size), request, refusal)) {
        if (refusal.succeeded() || refusals.count(refusal.code) == 0) {
            std::abort();
        }
        checkEcho(request, refusal);
        return 0;
    }
    if (request.command.empty() || !orvvpp::wire::isXmlText(request.command)) {
        std::abort();
    }
    Response answer;
    for (const auto& [key, value] : request.data) {
        if (key.empty() || !orvvpp::wire::isXmlText(key, true) || !orvvpp::wire::isXmlText(value)) {
            std::abort();
        }
        answer.entries.push_back({key, value});
        // Whatever a field holds, a route's reading of it either succeeds or names it.
        orvvpp::front::RequestFields fields(request);
        std::vector<std::uint8_t> bytes;
        if (!fields.hex(key, 0, bytes) && fields.refusal().field != key) {
            std::abort();
        }
    }
    answer.status = Response::Status::Success;
    checkEcho(request, answer);
    return 0;
}
