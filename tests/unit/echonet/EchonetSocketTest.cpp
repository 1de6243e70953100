// EchonetSocket over the loopback: our own sends to the group that come back are not read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "echonet/EchonetSettings.h"
#include "echonet/EchonetSocket.h"

namespace orvvpp::echonet {
namespace {

uint16_t freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    ::close(fd);
    return ntohs(local.sin_port);
}

// With the loopback as the group's interface, our own Get to every node comes back to us: read
// as another node's, it made the logger answer itself and list itself as a device.
TEST(EchonetSocketTest, OurOwnGroupFrameComingBackIsNotRead) {
    if (VPPCMD_UNDER_EMULATOR) {
        GTEST_SKIP() << "multicast over the loopback is the host kernel's, not the target's, under an emulator";
    }
    const uint16_t port = freeUdpPort();
    EchonetSocket socket(std::make_shared<spdlog::logger>("socket-test", std::make_shared<spdlog::sinks::null_sink_mt>()),
                         port);
    EchonetSettings settings;
    settings.interface = "lo";
    settings.port = port;
    ASSERT_TRUE(socket.open(settings));
    if (socket.interfaces().empty()) {
        GTEST_SKIP() << "the loopback cannot join the multicast group here";
    }
    const std::vector<uint8_t> own{0x10, 0x81, 0x00, 0x01, 0x05, 0xFF, 0x01, 0x0E, 0xF0, 0x01, 0x62, 0x01, 0xD6, 0x00};
    ASSERT_TRUE(socket.sendToGroup(own));
    // Another frame from our own address, sent after it, is read: the echo before it was dropped.
    std::vector<uint8_t> other = own;
    other[3] = 0x02;
    ASSERT_TRUE(socket.sendTo(htonl(INADDR_LOOPBACK), other));
    pollfd ready{socket.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    std::vector<uint8_t> buffer(64);
    in_addr_t from = 0;
    const long got = socket.receive(buffer.data(), buffer.size(), from);
    ASSERT_EQ(got, static_cast<long>(other.size()));
    buffer.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(buffer, other);
}

}  // namespace
}  // namespace orvvpp::echonet
