// Writes a commandResponse document (any thread, no state).
#pragma once

#include <string>

#include "front/Request.h"
#include "front/Response.h"

namespace orvvpp::front {

// The document the daemon reads: the request's ids echoed on the root, the status, the
// entries or records under responseData, and for a failure its code under detail (with the
// field, when one is named, in the code's `field` attribute).
class ResponseWriter {
public:
    static std::string write(const Request& request, const Response& response);
    // A text that XML carries unchanged: `text` itself when it is one, otherwise a copy with
    // every byte outside printable ASCII replaced by '?'. Ours are always the former; this
    // keeps a backend's fault from making a document that the daemon cannot read.
    static std::string safeText(const std::string& text, bool attribute);
};

}  // namespace orvvpp::front
