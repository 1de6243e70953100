// One request's state between the front thread and the thread that answers it (its own mutex).
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "front/Request.h"
#include "front/Response.h"

struct MHD_Connection;

namespace orvvpp::front {

// Made by the front thread when a request's headers arrive; shared with the Completion of
// the request, which may outlive the connection. The body and the flags read while the body
// arrives belong to the front thread alone; `phase`, `answer` and the suspension are guarded
// by `mutex`, which the answering thread takes too.
struct FrontExchange {
    enum class Phase {
        Reading,      // the body is arriving (front thread only)
        Dispatching,  // handed to the handler, which has not returned yet
        Suspended,    // the connection waits for the answer
        Answered,     // the answer is in, to be written by the front thread
        Detached,     // the front stopped before the answer came: it is dropped
        Sent,         // the response is queued
    };

    explicit FrontExchange(MHD_Connection* c) : connection(c) {}

    MHD_Connection* const connection;  // immutable; valid while the connection is open
    // Front thread only.
    std::string body;
    std::size_t discarded = 0;
    bool tooLarge = false;
    // Guarded by mutex.
    std::mutex mutex;
    Phase phase = Phase::Reading;
    Request head;  // the ids to echo, and the command for the log; set before dispatch
    std::optional<Response> answer;
};

}  // namespace orvvpp::front
