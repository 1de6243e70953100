// The ECHONET Lite service's settings, filled by loggerapp from logger.conf; immutable once given.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orvvpp::echonet {

// A device the site names by address and object, for one that lacks a serial number (0x8D)
// or that discovery should not move.
struct PinnedDevice {
    std::string address;  // dotted IPv4
    uint32_t eoj = 0;     // 0xGGCCII
    uint32_t maker = 0;
    std::string serial;   // may be empty
};

struct EchonetSettings {
    // The interface whose IPv4 address joins the multicast group and sends to it; empty: every
    // IPv4 interface that can multicast.
    std::string interface;
    // The address the socket binds; 0.0.0.0 receives on every interface.
    std::string bindAddress = "0.0.0.0";
    uint16_t port = 3610;
    std::chrono::milliseconds requestTimeout{3000};
    // Further sends of an unanswered read, each with a new TID; a write is never sent again.
    unsigned retries = 1;
    std::chrono::milliseconds discoveryInterval{600000};
    // The shortest time between two discoveries that requests for unknown devices start.
    std::chrono::milliseconds discoveryHoldoff{10000};
    std::vector<PinnedDevice> pinned;
    uint32_t makerCode = 0xFFFFFF;  // our node's maker code (0x8A); 0xFFFFFF: not registered
    // Bounds of the request queue: entries and bytes of values to write.
    std::size_t queueLimit = 1024;
    std::size_t queueBytesLimit = 256 * 1024;
    // Requests waiting behind the one in flight, per device.
    std::size_t perDeviceLimit = 64;
};

}  // namespace orvvpp::echonet
