// Reads one commandRequest body into a Request, or a refusal (front thread).
#pragma once

#include <string>

#include <tinyxml2.h>

#include "front/Request.h"
#include "front/Response.h"

namespace orvvpp::front {

// Owned by the front; runs on the front thread only. Keeps its document between requests so
// that tinyxml2's node pools stay allocated. The body comes from anyone: every text that goes
// into the Request is one that a commandResponse can echo unchanged.
class RequestParser {
public:
    RequestParser() = default;
    RequestParser(const RequestParser&) = delete;
    RequestParser& operator=(const RequestParser&) = delete;

    // True with `request` filled; false with `refusal` a FAILURE naming the cause (NOT_XML,
    // WRONG_ROOT, MISSING_FIELD or BAD_FIELD with the field). The root's ids that were read
    // before a refusal stay in `request`, so that the refusal can echo them.
    bool parse(const std::string& body, Request& request, Response& refusal);

private:
    bool readDocument(const std::string& body, Request& request, Response& refusal);
    bool readData(const tinyxml2::XMLElement* requestData, Request& request, Response& refusal);

    tinyxml2::XMLDocument _document;
};

}  // namespace orvvpp::front
