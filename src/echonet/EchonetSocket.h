// The UDP socket of port 3610 with its multicast membership; owned by the ECHONET thread,
// which alone sends and receives on it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

namespace orvvpp::echonet {

struct EchonetSettings;

class EchonetSocket {
public:
    EchonetSocket(std::shared_ptr<spdlog::logger> logger, uint16_t port);
    ~EchonetSocket();
    EchonetSocket(const EchonetSocket&) = delete;
    EchonetSocket& operator=(const EchonetSocket&) = delete;

    // Binds and joins the group; false (and a logged error) when the socket cannot be bound.
    // A membership that fails is logged and left out: unicast still works.
    bool open(const EchonetSettings& settings);
    int fd() const { return _fd; }
    // The addresses of the interfaces that joined; sends to the group go out on each.
    const std::vector<in_addr>& interfaces() const { return _interfaces; }

    bool sendTo(in_addr_t address, const std::vector<uint8_t>& datagram);
    // Sends to the group on every joined interface; false when none took it.
    bool sendToGroup(const std::vector<uint8_t>& datagram);
    // One datagram, or -1 when none is waiting. `from` gets the sender's IPv4 address.
    long receive(uint8_t* buffer, std::size_t size, in_addr_t& from);

private:
    std::vector<in_addr> chooseInterfaces(const std::string& name) const;

    std::shared_ptr<spdlog::logger> _logger;
    uint16_t _port;
    int _fd = -1;
    std::vector<in_addr> _interfaces;
};

}  // namespace orvvpp::echonet
