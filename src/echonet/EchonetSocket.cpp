// The ECHONET Lite UDP socket: bind, multicast membership, send and receive; ECHONET thread.
#include "echonet/EchonetSocket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "echonet/EchonetSettings.h"
#include "echonet/Frame.h"
#include "wire/LogLocation.h"

namespace orvvpp::echonet {

EchonetSocket::EchonetSocket(std::shared_ptr<spdlog::logger> logger, uint16_t port)
    : _logger(std::move(logger)), _port(port) {}

EchonetSocket::~EchonetSocket() {
    if (_fd >= 0) {
        ::close(_fd);
    }
}

// Gives one entry per IPv4 address of each interface that is up. With an empty name, only
// multicast-capable, non-loopback interfaces count. With a name, every IPv4 address of that
// interface counts, whatever its flags. If the list cannot be read, the result is empty.
std::vector<in_addr> EchonetSocket::chooseInterfaces(const std::string& name) const {
    std::vector<in_addr> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        _logger->error(DEZ_AT("  echonet : cannot list the interfaces: {}"), std::strerror(errno));
        return found;
    }
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP)) {
            continue;
        }
        const bool wanted = name.empty() ? (it->ifa_flags & IFF_MULTICAST) && !(it->ifa_flags & IFF_LOOPBACK)
                                         : name == it->ifa_name;
        if (wanted) {
            found.push_back(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr);
        }
    }
    freeifaddrs(list);
    return found;
}

bool EchonetSocket::open(const EchonetSettings& settings) {
    // The non-blocking socket makes receive() return -1 when nothing is waiting, which ends the
    // service's read loop.
    _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (_fd < 0) {
        _logger->error(DEZ_AT("  echonet : no UDP socket: {}"), std::strerror(errno));
        return false;
    }
    const int on = 1;
    // The option lets the bind succeed on a port that other sockets with the same option also use.
    setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(_port);
    // A bindAddress that is not a dotted IPv4 address fails here just as a failed bind does.
    if (inet_pton(AF_INET, settings.bindAddress.c_str(), &local.sin_addr) != 1 ||
        ::bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        _logger->error(DEZ_AT("  echonet : cannot bind {}:{}: {}"), settings.bindAddress, _port, std::strerror(errno));
        // The descriptor stays open on failure and is closed by the destructor.
        return false;
    }
    // Our own sends to the group are not frames to answer.
    const unsigned char loop = 0;
    setsockopt(_fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    in_addr group{};
    inet_pton(AF_INET, MULTICAST_GROUP, &group);
    // Each address joins on its own, and only those that join are kept in _interfaces, the set
    // sendToGroup uses.
    for (const in_addr& address : chooseInterfaces(settings.interface)) {
        ip_mreq membership{};
        membership.imr_multiaddr = group;
        membership.imr_interface = address;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address, text, sizeof text);
        if (setsockopt(_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
            _logger->warn(DEZ_AT("  echonet : {} cannot join {}: {}"), text, MULTICAST_GROUP, std::strerror(errno));
            continue;
        }
        _logger->info(DEZ_AT("  echonet : {} joined {}"), text, MULTICAST_GROUP);
        _interfaces.push_back(address);
    }
    // Open still succeeds with no membership, because unicast sends and receives do not need one.
    if (_interfaces.empty()) {
        _logger->warn(DEZ_AT("  echonet : no interface joined {} (interface \"{}\"): only pinned devices are reached"),
                      MULTICAST_GROUP, settings.interface);
    }
    return true;
}

bool EchonetSocket::sendTo(in_addr_t address, const std::vector<uint8_t>& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The destination uses the same port the socket binds, so peers are reached on that port.
    to.sin_port = htons(_port);
    to.sin_addr.s_addr = address;
    const ssize_t sent = ::sendto(_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // A short send counts as a failure, the same as an error.
    if (sent != static_cast<ssize_t>(datagram.size())) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &to.sin_addr, text, sizeof text);
        _logger->warn(DEZ_AT("  echonet : send to {} failed: {}"), text, std::strerror(errno));
        return false;
    }
    return true;
}

bool EchonetSocket::sendToGroup(const std::vector<uint8_t>& datagram) {
    in_addr group{};
    inet_pton(AF_INET, MULTICAST_GROUP, &group);
    bool any = false;
    for (const in_addr& address : _interfaces) {
        // The outgoing interface is chosen again before each send, so the group hears the datagram
        // once per joined interface.
        setsockopt(_fd, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address);
        // sendTo comes before `|| any`, so every interface is tried even after one has succeeded.
        any = sendTo(group.s_addr, datagram) || any;
    }
    return any;
}

long EchonetSocket::receive(uint8_t* buffer, std::size_t size, in_addr_t& from) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // With MSG_TRUNC, recvfrom returns the datagram's full length even when it was longer than
    // `size`.
    const ssize_t got = ::recvfrom(_fd, buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&peer), &length);
    if (got < 0) {
        // A -1 result covers both an empty queue and any other receive error.
        return -1;
    }
    from = peer.sin_addr.s_addr;
    return static_cast<long>(got);
}

}  // namespace orvvpp::echonet
