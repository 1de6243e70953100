// The HTTP front: one libmicrohttpd daemon on its own epoll thread, taking commandRequests (front thread).
#include "front/HttpFront.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <microhttpd.h>

#include "front/RefusalCode.h"
#include "front/ResponseWriter.h"
#include "wire/LogLocation.h"

namespace orvvpp::front {

namespace {

using ExchangeHolder = std::shared_ptr<FrontExchange>;

// Every response body comes from ResponseWriter, including refusals, so each one carries this
// type.
constexpr const char* CONTENT_TYPE_XML = "text/xml; charset=UTF-8";
// Connections the library takes beyond the bound, only to answer them 503.
constexpr unsigned CONNECTION_HEADROOM = 16;
// A chunked body beyond the bound is read and dropped up to this many times the bound; past
// that the connection is cut, so that no one can keep the thread reading forever.
constexpr std::size_t DISCARD_FACTOR = 4;
// A connection's socket context: whether it was taken within the bound.
char ADMITTED = 'a';
// These tags are compared by address, never by value. onConnection stores a pointer to one of
// them, and firstCall checks whether that pointer is &OVER_BOUND.
char OVER_BOUND = 'o';

// The library passes this HttpFront as `cls`. It calls first with *context null for the headers,
// then once per body chunk, then with *uploadSize zero when the body is complete. A zero from
// onRequest becomes MHD_NO, which makes the library close the connection.
MHD_Result accessTrampoline(void* cls, MHD_Connection* connection, const char* url, const char* method,
                            const char* /*version*/, const char* uploadData, std::size_t* uploadSize,
                            void** context) {
    return static_cast<HttpFront*>(cls)->onRequest(connection, url, method, uploadData, uploadSize, context) != 0
               ? MHD_YES
               : MHD_NO;
}

// Called when the library is done with a request, whether or not a response went out, so the
// holder made by firstCall is freed only there.
void completedTrampoline(void* cls, MHD_Connection* /*connection*/, void** context,
                         MHD_RequestTerminationCode /*code*/) {
    static_cast<HttpFront*>(cls)->onCompleted(context);
}

void connectionTrampoline(void* cls, MHD_Connection* /*connection*/, void** socketContext,
                          MHD_ConnectionNotificationCode code) {
    // STARTED counts an opening connection; any other notification counts a closing one.
    static_cast<HttpFront*>(cls)->onConnection(socketContext, code == MHD_CONNECTION_NOTIFY_STARTED);
}

// The message is formatted into 512 bytes, so longer ones are cut. Trailing newlines are stripped
// because the logger ends each line itself.
void libraryLog(void* cls, const char* format, va_list arguments) {
    char line[512];
    std::vsnprintf(line, sizeof(line), format, arguments);
    auto* logger = static_cast<spdlog::logger*>(cls);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    logger->debug(DEZ_AT("  front : library : {}"), text);
}

// A missing header, as with a chunked body, gives false, and the body is then measured as it
// arrives. Text that is no number parses as 0 and passes. For example, "70000" against a bound of
// 65536 gives true.
bool contentLengthOver(MHD_Connection* connection, std::size_t bound) {
    const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length == nullptr) {
        return false;
    }
    // strtoull sets errno only on overflow, so it is cleared first to make ERANGE mean this value.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(length, &end, 10);
    return errno == ERANGE || value > bound;
}

}  // namespace

// The hub is shared with every Completion handed out, so an answer that comes after stop or
// destruction still finds its counters and set.
HttpFront::HttpFront(RequestHandler& handler, std::shared_ptr<spdlog::logger> logger)
    : _handler(handler), _logger(std::move(logger)), _hub(std::make_shared<FrontHub>(_logger)) {}

HttpFront::~HttpFront() {
    // No wait for requests in flight: those still suspended are detached before the daemon stops.
    stop(std::chrono::milliseconds(0));
}

bool HttpFront::start(const FrontSettings& settings, std::string& error) {
    _path = settings.path;
    // The bounds are stored before the daemon starts, so the first request already sees them.
    setBounds(settings.maxBodyBytes, settings.maxInFlight);
    _hub->maxConnections = settings.maxConnections;
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    const sockaddr* address = nullptr;
    // The library runs its own thread that calls the trampolines. Suspend and resume must be
    // allowed here for dispatch to park a connection.
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (inet_pton(AF_INET, settings.address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(settings.port);
        address = reinterpret_cast<const sockaddr*>(&v4);
    } else if (inet_pton(AF_INET6, settings.address.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(settings.port);
        address = reinterpret_cast<const sockaddr*>(&v6);
        flags |= MHD_USE_IPv6;
    } else {
        error = "not an IP address: " + settings.address;
        return false;
    }
    // Cleared so that the failure message adds strerror only when starting the daemon set errno.
    errno = 0;
    // The library accepts maxConnections plus the headroom, for example 32 + 16 = 48. The extra
    // connections are tagged in onConnection and answered 503 by firstCall rather than left
    // unaccepted.
    _daemon = MHD_start_daemon(
        flags, settings.port, nullptr, nullptr, &accessTrampoline, this, MHD_OPTION_SOCK_ADDR, address,
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(settings.maxConnections + CONNECTION_HEADROOM),
        MHD_OPTION_CONNECTION_TIMEOUT, settings.connectionTimeoutSeconds, MHD_OPTION_NOTIFY_COMPLETED,
        &completedTrampoline, this, MHD_OPTION_NOTIFY_CONNECTION, &connectionTrampoline, this,
        MHD_OPTION_EXTERNAL_LOGGER, &libraryLog, _logger.get(), MHD_OPTION_END);
    if (_daemon == nullptr) {
        error = "cannot listen on " + settings.address + " port " + std::to_string(settings.port) +
                (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
        return false;
    }
    // With port 0 the system picks the port, which is read back here. Without the info, the
    // configured port is kept.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(_daemon, MHD_DAEMON_INFO_BIND_PORT);
    _port = info != nullptr ? info->port : settings.port;
    return true;
}

// Both are atomics, so a reload may change them while requests run. A body being read is checked
// against the current bound at each chunk.
void HttpFront::setBounds(std::size_t maxBodyBytes, unsigned maxInFlight) {
    _hub->maxBodyBytes = maxBodyBytes;
    _hub->maxInFlight = maxInFlight;
}

void HttpFront::stop(std::chrono::milliseconds grace) {
    if (_daemon == nullptr) {
        return;
    }
    // The order matters. The flag comes first, so bodies completing from now on are refused
    // STOPPING. Quiescing stops new connections while existing ones are still served. Draining
    // waits for answers, and detaching lets go of the rest. Only then does the daemon stop, and
    // the listening socket quiesce handed back is ours to close.
    _hub->stopping = true;
    _listenSocket = MHD_quiesce_daemon(_daemon);
    if (!_hub->drain(grace)) {
        _logger->warn(DEZ_AT("  front : stopping with requests in flight; they are answered {}"), code::STOPPING);
    }
    _hub->detachAll();
    MHD_stop_daemon(_daemon);
    _daemon = nullptr;
    if (_listenSocket >= 0) {
        ::close(_listenSocket);
        _listenSocket = -1;
    }
}

void HttpFront::onConnection(void** socketContext, bool started) {
    if (started) {
        // The tag is decided once, at open. For example, with a bound of 32 the 33rd open
        // connection is OVER_BOUND. As connections close the count falls, so later ones are
        // admitted again.
        const unsigned open = ++_hub->openConnections;
        _hub->counters().connections++;
        *socketContext = open <= _hub->maxConnections.load() ? &ADMITTED : &OVER_BOUND;
    } else {
        --_hub->openConnections;
    }
}

void HttpFront::onCompleted(void** context) {
    // This drops only the library's reference; the exchange lives on while a Completion still
    // holds it.
    delete static_cast<ExchangeHolder*>(*context);
    *context = nullptr;
}

int HttpFront::onRequest(MHD_Connection* connection, const char* url, const char* method, const char* uploadData,
                         std::size_t* uploadSize, void** context) {
    if (*context == nullptr) {
        return firstCall(connection, url, method, context);
    }
    // A local copy of the shared pointer keeps the exchange alive for the whole call.
    const ExchangeHolder exchange = *static_cast<ExchangeHolder*>(*context);
    if (*uploadSize == 0) {
        return bodyComplete(exchange);
    }
    const std::size_t bound = _hub->maxBodyBytes.load();
    // Trace with a bound of 1000: a body of 900 plus a chunk of 200 makes 1100, which is over
    // 1000. The flag is set, 1100 is discarded and the body is freed. Later chunks only add to
    // `discarded`, and past 4000 the connection is cut. Below that, bodyComplete answers 413.
    if (exchange->tooLarge || exchange->body.size() + *uploadSize > bound) {
        exchange->tooLarge = true;
        exchange->discarded += exchange->body.size() + *uploadSize;
        exchange->body.clear();
        exchange->body.shrink_to_fit();
        if (exchange->discarded > DISCARD_FACTOR * bound) {
            _hub->counters().refusedLarge++;
            _logger->warn(DEZ_AT("  front : a chunked body beyond {} bytes: connection closed"), bound);
            return 0;
        }
    } else {
        exchange->body.append(uploadData, *uploadSize);
    }
    *uploadSize = 0;
    return 1;
}

int HttpFront::firstCall(MHD_Connection* connection, const char* url, const char* method, void** context) {
    // The holder is heap-allocated so that the library's context owns one reference of its own
    // until onCompleted.
    auto* holder = new ExchangeHolder(std::make_shared<FrontExchange>(connection));
    *context = holder;
    FrontExchange& exchange = **holder;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    // The checks run on the headers alone, in this order: connection over bound, method, path,
    // declared length. Each refusal is sent before any body is read and closes the connection.
    if (info != nullptr && info->socket_context == &OVER_BOUND) {
        _hub->counters().refusedBusy++;
        return refuseNow(exchange, Response::failure(code::BUSY, std::string(), MHD_HTTP_SERVICE_UNAVAILABLE), true);
    }
    if (std::strcmp(method, MHD_HTTP_METHOD_POST) != 0) {
        _hub->counters().refusedOther++;
        return refuseNow(exchange, Response::failure(code::METHOD_NOT_ALLOWED, std::string(), MHD_HTTP_METHOD_NOT_ALLOWED),
                         true);
    }
    if (_path != url) {
        _hub->counters().refusedOther++;
        return refuseNow(exchange, Response::failure(code::NOT_FOUND, std::string(), MHD_HTTP_NOT_FOUND), true);
    }
    if (contentLengthOver(connection, _hub->maxBodyBytes.load())) {
        _hub->counters().refusedLarge++;
        return refuseNow(exchange, Response::failure(code::BODY_TOO_LARGE, std::string(), MHD_HTTP_CONTENT_TOO_LARGE),
                         true);
    }
    return 1;
}

int HttpFront::bodyComplete(const ExchangeHolder& exchange) {
    {
        std::unique_lock<std::mutex> lock(exchange->mutex);
        // This branch is reached again after a resume. Answered sends the stored answer, and
        // Detached answers STOPPING. Dispatching, Suspended and Sent return 1 and keep waiting.
        switch (exchange->phase) {
            case FrontExchange::Phase::Reading:
                break;
            case FrontExchange::Phase::Answered: {
                const Response answer = std::move(*exchange->answer);
                exchange->answer.reset();
                exchange->phase = FrontExchange::Phase::Sent;
                lock.unlock();
                return send(*exchange, answer, false);
            }
            case FrontExchange::Phase::Detached:
                exchange->phase = FrontExchange::Phase::Sent;
                lock.unlock();
                return send(*exchange, Response::failure(code::STOPPING, std::string(), MHD_HTTP_SERVICE_UNAVAILABLE),
                            true);
            default:
                return 1;
        }
    }
    if (exchange->tooLarge) {
        _hub->counters().refusedLarge++;
        return refuseNow(*exchange, Response::failure(code::BODY_TOO_LARGE, std::string(), MHD_HTTP_CONTENT_TOO_LARGE),
                         true);
    }
    Request request;
    Response refusal;
    // The ids are copied even when parsing fails, so the refusal echoes whatever the parser could
    // fill in.
    const bool parsed = _parser.parse(exchange->body, request, refusal);
    exchange->body.clear();
    exchange->body.shrink_to_fit();
    {
        std::lock_guard<std::mutex> lock(exchange->mutex);
        exchange->head.id = request.id;
        exchange->head.loggerId = request.loggerId;
        exchange->head.plantId = request.plantId;
        exchange->head.command = request.command;
    }
    if (!parsed) {
        _hub->counters().refusedBadRequest++;
        return refuseNow(*exchange, refusal, false);
    }
    // Parse errors are answered first, then stopping. enter comes last, so a slot is taken only by
    // a request that is dispatched at once. A BUSY refusal keeps the connection, since its next
    // request may find a free slot.
    if (_hub->stopping.load()) {
        _hub->counters().refusedOther++;
        return refuseNow(*exchange, Response::failure(code::STOPPING, std::string(), MHD_HTTP_SERVICE_UNAVAILABLE), true);
    }
    if (!_hub->enter()) {
        _hub->counters().refusedBusy++;
        return refuseNow(*exchange, Response::failure(code::BUSY, std::string(), MHD_HTTP_SERVICE_UNAVAILABLE), false);
    }
    return dispatch(exchange, std::move(request));
}

int HttpFront::dispatch(const ExchangeHolder& exchange, Request request) {
    _hub->counters().handled++;
    {
        std::lock_guard<std::mutex> lock(exchange->mutex);
        exchange->phase = FrontExchange::Phase::Dispatching;
    }
    const std::shared_ptr<FrontHub> hub = _hub;
    // The handler may call the Completion inline. complete then finds Dispatching, stores the
    // answer and sets Answered, and this thread sends it below without suspending.
    _handler.handle(std::move(request), Completion([hub, exchange](Response response) {
                        hub->complete(exchange, std::move(response));
                    }));
    // The lock is held across Suspended, the set insertion and MHD_suspend_connection. complete
    // needs the same mutex, so it can resume the connection only after the suspend.
    std::unique_lock<std::mutex> lock(exchange->mutex);
    if (exchange->phase == FrontExchange::Phase::Answered) {
        const Response answer = std::move(*exchange->answer);
        exchange->answer.reset();
        exchange->phase = FrontExchange::Phase::Sent;
        lock.unlock();
        return send(*exchange, answer, false);
    }
    exchange->phase = FrontExchange::Phase::Suspended;
    _hub->suspended(exchange);
    MHD_suspend_connection(exchange->connection);
    return 1;
}

int HttpFront::refuseNow(FrontExchange& exchange, const Response& refusal, bool close) {
    Request head;
    {
        std::lock_guard<std::mutex> lock(exchange.mutex);
        // Sent makes any later call for this request fall into bodyComplete's default branch. On a
        // first-call refusal the head is still empty.
        exchange.phase = FrontExchange::Phase::Sent;
        head = exchange.head;
    }
    _hub->refusals().refused(head, refusal);
    return send(exchange, refusal, close);
}

int HttpFront::send(FrontExchange& exchange, const Response& response, bool close) {
    Request head;
    {
        std::lock_guard<std::mutex> lock(exchange.mutex);
        head = exchange.head;
    }
    const std::string text = ResponseWriter::write(head, response);
    // MUST_COPY lets the library keep its own copy, so `text` may go when this returns. Destroying
    // after queueing drops only our reference.
    MHD_Response* reply =
        MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (reply == nullptr) {
        _logger->error(DEZ_AT("  front : no memory for a response: connection closed"));
        return 0;
    }
    MHD_add_response_header(reply, MHD_HTTP_HEADER_CONTENT_TYPE, CONTENT_TYPE_XML);
    if (close) {
        MHD_add_response_header(reply, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    const MHD_Result queued = MHD_queue_response(exchange.connection, response.httpStatus, reply);
    MHD_destroy_response(reply);
    // A zero closes the connection, as when no response could be made or queued.
    return queued == MHD_YES ? 1 : 0;
}

}  // namespace orvvpp::front
