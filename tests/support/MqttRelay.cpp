// The packet-aware MQTT relay of the tests.
#include "MqttRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vppcmd_test {

namespace {

constexpr unsigned char CONNECT = 1;
constexpr unsigned char PUBACK = 4;
constexpr unsigned char SUBACK = 9;

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

bool sendAll(int fd, const std::string& data) {
    for (std::size_t sent = 0; sent < data.size();) {
        const ssize_t w = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(w);
    }
    return true;
}

// Length of the first whole packet in `buffer` and where its variable header starts; 0 while
// the packet is incomplete.
std::size_t wholePacket(const std::string& buffer, std::size_t& headerSize) {
    std::size_t length = 0;
    for (std::size_t i = 1; i < buffer.size() && i <= 4; ++i) {
        const auto byte = static_cast<unsigned char>(buffer[i]);
        length |= static_cast<std::size_t>(byte & 0x7f) << (7 * (i - 1));
        if ((byte & 0x80) == 0) {
            headerSize = i + 1;
            return buffer.size() >= headerSize + length ? headerSize + length : 0;
        }
    }
    return 0;
}

// Reads a variable byte integer at `pos`; moves `pos` past it.
std::size_t readVarint(const std::string& packet, std::size_t& pos) {
    std::size_t value = 0;
    for (int shift = 0; pos < packet.size(); shift += 7) {
        const auto byte = static_cast<unsigned char>(packet[pos++]);
        value |= static_cast<std::size_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) {
            break;
        }
    }
    return value;
}

}  // namespace

struct MqttRelay::Pair {
    int client = -1;
    int broker = -1;
    bool v5 = false;
    std::string fromClient;
    std::string fromBroker;
    ~Pair() {
        close(client);
        if (broker >= 0) {
            close(broker);
        }
    }
};

MqttRelay::MqttRelay(int targetPort, bool raw) : _targetPort(targetPort), _raw(raw) {
    _listenFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (_listenFd < 0 || bind(_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(_listenFd, 16) != 0 || getsockname(_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("cannot set up the MQTT relay");
    }
    _port = ntohs(addr.sin_port);
    _thread = std::thread([this] { run(); });
}

MqttRelay::~MqttRelay() {
    _stop = true;
    _thread.join();
    close(_listenFd);
}

void MqttRelay::refuseV5(V5Refusal refusal) {
    std::lock_guard<std::mutex> lock(_mutex);
    _v5Refusal = refusal;
}

void MqttRelay::refuseSubscriptions(bool refuse) {
    std::lock_guard<std::mutex> lock(_mutex);
    _refuseSubscriptions = refuse;
}

void MqttRelay::dropClientAcks(bool drop) {
    std::lock_guard<std::mutex> lock(_mutex);
    _dropClientAcks = drop;
}

void MqttRelay::stall(bool stall) {
    std::lock_guard<std::mutex> lock(_mutex);
    _stall = stall;
}

void MqttRelay::cut() {
    int ticket;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ticket = ++_cutRequests;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_cutsDone >= ticket) {
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void MqttRelay::run() {
    std::vector<std::unique_ptr<Pair>> pairs;
    while (!_stop) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_cutsDone < _cutRequests) {
                pairs.clear();
                _cutsDone = _cutRequests;
            }
        }
        std::vector<pollfd> fds = {{_listenFd, POLLIN, 0}};
        for (const auto& p : pairs) {
            fds.push_back({p->client, static_cast<short>(p->broker >= 0 ? POLLIN : 0), 0});
            fds.push_back({p->broker, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), 20) <= 0) {
            continue;
        }
        // Read after the wait, so that a change made meanwhile applies to what poll found.
        V5Refusal refusal;
        bool refuseSubscriptions;
        bool dropAcks;
        bool stalling;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            refusal = _v5Refusal;
            refuseSubscriptions = _refuseSubscriptions;
            dropAcks = _dropClientAcks;
            stalling = _stall;
        }
        std::vector<std::unique_ptr<Pair>> kept;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            Pair& p = *pairs[i];
            bool ok = true;
            char buffer[16384];
            if (p.broker < 0 && (fds[1 + 2 * i].revents & (POLLHUP | POLLERR)) != 0) {
                ok = false;
            }
            if (p.broker >= 0 && fds[1 + 2 * i].revents != 0) {
                const ssize_t n = read(p.client, buffer, sizeof buffer);
                ok = n > 0;
                if (ok) {
                    p.fromClient.append(buffer, static_cast<std::size_t>(n));
                }
                if (ok && _raw) {
                    ok = sendAll(p.broker, p.fromClient);
                    p.fromClient.clear();
                }
                std::size_t header = 0;
                for (std::size_t size; ok && (size = wholePacket(p.fromClient, header)) > 0;) {
                    std::string packet = p.fromClient.substr(0, size);
                    p.fromClient.erase(0, size);
                    const auto type = static_cast<unsigned char>(packet[0]) >> 4;
                    if (type == CONNECT && packet.size() > header + 6) {
                        p.v5 = packet[header + 6] == 5;
                        (p.v5 ? _v5Connects : _v311Connects)++;
                        if (p.v5 && refusal == V5Refusal::connack1) {
                            sendAll(p.client, std::string("\x20\x02\x00\x01", 4));
                        }
                        if (p.v5 && refusal != V5Refusal::none) {
                            ok = false;
                            break;
                        }
                    }
                    if (type == PUBACK && dropAcks) {
                        ++_droppedAcks;
                        continue;
                    }
                    ok = sendAll(p.broker, packet);
                }
            }
            if (ok && p.broker >= 0 && fds[2 + 2 * i].revents != 0) {
                const ssize_t n = read(p.broker, buffer, sizeof buffer);
                ok = n > 0;
                if (ok) {
                    p.fromBroker.append(buffer, static_cast<std::size_t>(n));
                }
                if (ok && _raw) {
                    ok = sendAll(p.client, p.fromBroker);
                    p.fromBroker.clear();
                }
                std::size_t header = 0;
                for (std::size_t size; ok && (size = wholePacket(p.fromBroker, header)) > 0;) {
                    std::string packet = p.fromBroker.substr(0, size);
                    p.fromBroker.erase(0, size);
                    if ((static_cast<unsigned char>(packet[0]) >> 4) == SUBACK && refuseSubscriptions) {
                        std::size_t pos = header + 2;  // after the packet id
                        if (p.v5) {
                            const std::size_t properties = readVarint(packet, pos);
                            pos += properties;
                        }
                        for (; pos < packet.size(); ++pos) {
                            packet[pos] = static_cast<char>(p.v5 ? 0x87 : 0x80);
                        }
                    }
                    ok = sendAll(p.client, packet);
                }
            }
            if (ok) {
                kept.push_back(std::move(pairs[i]));
            }
        }
        pairs = std::move(kept);
        if (fds[0].revents != 0) {
            auto pair = std::make_unique<Pair>();
            pair->client = accept(_listenFd, nullptr, nullptr);
            if (pair->client < 0) {
                continue;
            }
            ++_accepted;
            if (!stalling) {
                pair->broker = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in addr = loopback(_targetPort);
                if (pair->broker < 0 || connect(pair->broker, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                    continue;  // the pair closes the client: like a broker that is down
                }
            }
            pairs.push_back(std::move(pair));
        }
    }
}

}  // namespace vppcmd_test
