// What the front hands each parsed request to (called on the front thread, answered on any).
#pragma once

#include "front/Completion.h"
#include "front/Request.h"

namespace orvvpp::front {

// Implemented by the application (loggerapp::Router). handle() runs on the front thread and
// must never wait for a device or the disk: it starts the work and returns; `done` is called
// exactly once, inline or later from any thread.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    virtual void handle(Request request, Completion done) = 0;
};

}  // namespace orvvpp::front
