// The logger's answer to one request, kept by the command object that sent the request.
#pragma once

#include <string>

namespace orvvpp::command {

// Owned by the command object (MessageTypeBase::_response); each logger exchange
// starts with a fresh record.
class ResponseData {
public:
    ResponseData() = default;
    virtual ~ResponseData() = default;

    // Body of the logger's HTTP reply, appended to by the logger connecter.
    std::string _responseText;
};

}  // namespace orvvpp::command
