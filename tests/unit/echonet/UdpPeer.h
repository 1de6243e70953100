// A device's end of the UDP exchange for the service's tests: a socket on its own loopback
// address that reads and sends frames; run by the test's thread.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "echonet/Frame.h"

namespace orvvpp::echonet::test {

class UdpPeer {
public:
    UdpPeer(const std::string& address, uint16_t port) : _port(port) {
        _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        _bound = ::bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    ~UdpPeer() { ::close(_fd); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    bool bound() const { return _bound; }

    // The next datagram within `within`, parsed; nullopt when none came (or it was no frame).
    std::optional<Frame> receive(std::chrono::milliseconds within = std::chrono::milliseconds(5000)) {
        pollfd fd{_fd, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(within.count())) <= 0) {
            return std::nullopt;
        }
        uint8_t buffer[MAX_FRAME_BYTES];
        const ssize_t got = ::recv(_fd, buffer, sizeof buffer, 0);
        Frame frame;
        ParseError error = ParseError::None;
        if (got < 0 || !Frame::parse(buffer, static_cast<std::size_t>(got), frame, error)) {
            return std::nullopt;
        }
        return frame;
    }

    void sendBytes(const std::vector<uint8_t>& bytes, const std::string& to) {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(_port);
        inet_pton(AF_INET, to.c_str(), &peer.sin_addr);
        ::sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }
    void send(const Frame& frame, const std::string& to) { sendBytes(frame.encode(), to); }

    // The answer a device gives to `request`: its objects swapped, this service and these values.
    static Frame answer(const Frame& request, uint8_t esv, std::vector<Property> properties) {
        Frame reply;
        reply.tid = request.tid;
        reply.seoj = request.deoj;
        reply.deoj = request.seoj;
        reply.esv = esv;
        reply.properties = std::move(properties);
        return reply;
    }

private:
    int _fd = -1;
    uint16_t _port;
    bool _bound = false;
};

}  // namespace orvvpp::echonet::test
