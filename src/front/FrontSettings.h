// Where the front listens and its bounds (plain data; filled by loggerapp from its settings).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvvpp::front {

struct FrontSettings {
    // An IPv4 or IPv6 address; 0 as the port picks a free one (HttpFront::port() tells which).
    std::string address = "127.0.0.1";
    std::uint16_t port = 8082;
    // The one path that takes requests.
    std::string path = "/";
    // A larger body is refused with 413.
    std::size_t maxBodyBytes = 64 * 1024;
    // Connections beyond this many get 503 and are closed; a few more are taken only to say so.
    unsigned maxConnections = 32;
    // Requests handed to the handler and not yet answered; one more gets 503.
    unsigned maxInFlight = 16;
    // An idle connection is closed after this long.
    unsigned connectionTimeoutSeconds = 30;
};

}  // namespace orvvpp::front
