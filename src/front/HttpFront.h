// The HTTP front: one libmicrohttpd daemon on its own epoll thread, taking commandRequests (front thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "front/FrontCounters.h"
#include "front/FrontHub.h"
#include "front/FrontSettings.h"
#include "front/RequestHandler.h"
#include "front/RequestParser.h"

struct MHD_Daemon;

namespace orvvpp::front {

// Owned by the application; start() and stop() run on its main thread, the callbacks on the
// library's one internal thread (the front thread). A request is read whole, parsed and
// handed to the handler; its connection is suspended until the Completion answers, so the
// front thread never waits for a device. Beyond the bounds it answers 413 or 503 with a
// FAILURE document, never by dropping the connection in silence.
class HttpFront {
public:
    HttpFront(RequestHandler& handler, std::shared_ptr<spdlog::logger> logger);
    ~HttpFront();
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // Listens as `settings` say; false with `error` set when it cannot.
    bool start(const FrontSettings& settings, std::string& error);
    // The port it listens on (the one picked, when 0 was asked for); 0 when not started.
    std::uint16_t port() const { return _port; }
    // The bounds that a reload may change while requests are in flight.
    void setBounds(std::size_t maxBodyBytes, unsigned maxInFlight);
    // Takes no more connections, waits up to `grace` for the requests in flight, answers the
    // rest STOPPING, and ends the thread.
    void stop(std::chrono::milliseconds grace);

    const FrontCounters& counters() const { return _hub->counters(); }
    // The refusals that were counted but not logged (rate limit).
    std::size_t unloggedRefusals() const { return _hub->refusals().suppressed(); }

    // The library's callbacks (front thread); public only for their C trampolines.
    int onRequest(struct MHD_Connection* connection, const char* url, const char* method,
                  const char* uploadData, std::size_t* uploadSize, void** context);
    void onCompleted(void** context);
    void onConnection(void** socketContext, bool started);

private:
    int firstCall(struct MHD_Connection* connection, const char* url, const char* method, void** context);
    int bodyComplete(const std::shared_ptr<FrontExchange>& exchange);
    int dispatch(const std::shared_ptr<FrontExchange>& exchange, Request request);
    int refuseNow(FrontExchange& exchange, const Response& refusal, bool close);
    int send(FrontExchange& exchange, const Response& response, bool close);

    RequestHandler& _handler;
    const std::shared_ptr<spdlog::logger> _logger;
    const std::shared_ptr<FrontHub> _hub;
    // Set by start() before the thread runs, then read-only.
    std::string _path;
    std::uint16_t _port = 0;
    struct MHD_Daemon* _daemon = nullptr;
    int _listenSocket = -1;
    // Front thread only.
    RequestParser _parser;
};

}  // namespace orvvpp::front
