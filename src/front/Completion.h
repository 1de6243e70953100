// The one desk where a request's answer is handed back to the front (any thread).
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "front/Response.h"

namespace orvvpp::front {

// Handed to a RequestHandler with each request: calling it answers the request. It may be
// copied and called on any thread, inline or later; only the first call counts. When the last
// copy goes without a call, the request is answered INTERNAL_ERROR, so that no connection
// waits for an answer that will never come.
class Completion {
public:
    using Deliver = std::function<void(Response)>;

    Completion() = default;
    explicit Completion(Deliver deliver);

    // Answers the request; true for the first call, false (and nothing happens) after that.
    bool operator()(Response response) const;
    // True when the request has been answered.
    bool done() const;

private:
    class Desk;
    std::shared_ptr<Desk> _desk;
};

}  // namespace orvvpp::front
