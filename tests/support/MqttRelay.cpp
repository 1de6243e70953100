// The tests' loopback relay, raw or packet-aware, on one thread of its own.
#include "MqttRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace vppcmd_test {

namespace {

// MQTT control packet types, found in the high four bits of a packet's first byte.
constexpr unsigned char CONNECT = 1;
constexpr unsigned char CONNACK = 2;
constexpr unsigned char PUBACK = 4;
constexpr unsigned char SUBACK = 9;

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Loops because send may take only part of the data; MSG_NOSIGNAL turns a closed peer into a false
// return instead of SIGPIPE.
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

// Appends what `fd` has to `buffer`; false when it is closed or failed.
bool readInto(int fd, std::string& buffer) {
    char chunk[16384];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) {
        return false;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// Length of the first whole packet in `buffer` and where its variable header starts; 0 while
// the packet is incomplete.
std::size_t wholePacket(const std::string& buffer, std::size_t& headerSize) {
    std::size_t length = 0;
    // The remaining length is a variable byte integer of at most four bytes after the type byte,
    // seven bits each, low bits first.
    for (std::size_t i = 1; i < buffer.size() && i <= 4; ++i) {
        const auto byte = static_cast<unsigned char>(buffer[i]);
        length |= static_cast<std::size_t>(byte & 0x7f) << (7 * (i - 1));
        if ((byte & 0x80) == 0) {
            headerSize = i + 1;
            // Example: bytes 0x82 0x01 give 2 + 1·128 = 130, a 3-byte fixed header and a 133-byte
            // packet; with fewer bytes buffered the result is 0.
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

// Every return or reason code of a SUBACK set to "not authorised".
void refuse(std::string& suback, std::size_t header, bool v5) {
    std::size_t pos = header + 2;  // after the packet id
    if (v5) {
        // MQTT 5 puts a property length and properties before the codes; they are skipped
        // untouched.
        const std::size_t properties = readVarint(suback, pos);
        pos += properties;
    }
    for (; pos < suback.size(); ++pos) {
        // One code per subscription fills the rest of the packet, so each is overwritten; 0x80 is
        // the 3.1.1 failure code and 0x87 the MQTT 5 "Not authorized".
        suback[pos] = static_cast<char>(v5 ? 0x87 : 0x80);
    }
}

}  // namespace

// One client connection and its connection to the broker (none while stalled).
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

// The settings as read once per pass of the relay thread.
struct MqttRelay::Options {
    V5Refusal refusal;
    bool refuseSubscriptions;
    bool dropClientAcks;
    bool dropToClient;
    bool stall;
    bool refusing;
    bool holdFromClient;
    std::chrono::milliseconds connackDelay;
};

MqttRelay::MqttRelay(int targetPort, bool raw) : _targetPort(targetPort), _raw(raw) {
    _listenFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    // Port 0 lets the kernel pick a free loopback port, which getsockname then reports.
    if (_listenFd < 0 || bind(_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(_listenFd, 16) != 0 || getsockname(_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        pipe(_wakeFds) != 0) {
        throw std::runtime_error("cannot set up the MQTT relay");
    }
    _port = ntohs(addr.sin_port);
    _thread = std::thread([this] { run(); });
}

MqttRelay::~MqttRelay() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stop = true;
    }
    // Wakes the poll at once rather than after its 1 s timeout.
    wake();
    _thread.join();
    close(_listenFd);
    close(_wakeFds[0]);
    close(_wakeFds[1]);
}

void MqttRelay::wake() const {
    const char byte = 1;
    (void)!write(_wakeFds[1], &byte, 1);
}

void MqttRelay::refuseV5(V5Refusal refusal) {
    std::lock_guard<std::mutex> lock(_mutex);
    _v5Refusal = refusal;
    _goingDownCloses = 0;
}

void MqttRelay::refuseSubscriptions(bool refuse) {
    std::lock_guard<std::mutex> lock(_mutex);
    _refuseSubscriptions = refuse;
}

void MqttRelay::dropClientAcks(bool drop) {
    std::lock_guard<std::mutex> lock(_mutex);
    _dropClientAcks = drop;
}

void MqttRelay::dropToClient(bool drop) {
    std::lock_guard<std::mutex> lock(_mutex);
    _dropToClient = drop;
}

void MqttRelay::stall(bool stall) {
    std::lock_guard<std::mutex> lock(_mutex);
    _stall = stall;
}

void MqttRelay::delayConnack(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(_mutex);
    _connackDelay = delay;
}

void MqttRelay::holdFromClient(bool hold) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _holdFromClient = hold;
    }
    wake();  // the next wait watches the clients accordingly
}

void MqttRelay::cut(bool refuseNew) {
    std::unique_lock<std::mutex> lock(_mutex);
    // Tickets let several callers wait: the relay thread sets `_cutsDone` to the newest request,
    // which releases every caller up to it.
    const int ticket = ++_cutRequests;
    _refusing = refuseNew;
    wake();
    // Returns only once the relay thread has closed every open pair.
    _cutDone.wait(lock, [this, ticket] { return _cutsDone >= ticket; });
}

void MqttRelay::acceptAgain() {
    std::lock_guard<std::mutex> lock(_mutex);
    _refusing = false;
}

MqttRelay::Options MqttRelay::options() {
    std::lock_guard<std::mutex> lock(_mutex);
    return {_v5Refusal, _refuseSubscriptions, _dropClientAcks, _dropToClient, _stall, _refusing, _holdFromClient, _connackDelay};
}

void MqttRelay::run() {
    std::vector<std::unique_ptr<Pair>> pairs;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_stop) {
                break;
            }
            if (_cutsDone < _cutRequests) {
                // Clearing destroys each Pair, closing both of its sockets.
                pairs.clear();
                _cutsDone = _cutRequests;
                _cutDone.notify_all();
            }
        }
        // Read before poll because it decides which events the clients are watched for.
        const bool hold = options().holdFromClient;
        // Slots 0 and 1 are the listener and the wake pipe; pair i has its client at 2 + 2i and
        // its broker at 3 + 2i.
        std::vector<pollfd> fds = {{_listenFd, POLLIN, 0}, {_wakeFds[0], POLLIN, 0}};
        for (const auto& p : pairs) {
            // A stalled or held client is only watched for its going away.
            fds.push_back({p->client, static_cast<short>(p->broker >= 0 && !hold ? POLLIN : 0), 0});
            fds.push_back({p->broker, POLLIN, 0});
        }
        // The 1 s timeout and any poll failure both go back to check for stop and cut requests.
        if (poll(fds.data(), fds.size(), 1000) <= 0) {
            continue;
        }
        if (fds[1].revents != 0) {
            // Drained so the pipe does not stay readable and make every later poll return at once.
            char drain[64];
            (void)!read(_wakeFds[0], drain, sizeof drain);
        }
        // Read after the wait, so that a change made meanwhile applies to what poll found.
        const Options o = options();
        std::vector<std::unique_ptr<Pair>> kept;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const short client = fds[2 + 2 * i].revents;
            const short broker = fds[3 + 2 * i].revents;
            Pair& p = *pairs[i];
            // A stalled pair survives until its client hangs up or errs; it is never read.
            bool ok = p.broker >= 0 || (client & (POLLHUP | POLLERR)) == 0;
            // A connected pair is read only on the side that reported an event, and any failed
            // read or send drops it; dropping the Pair closes both sockets.
            ok = ok && (p.broker < 0 || client == 0 || fromClient(p, o));
            ok = ok && (p.broker < 0 || broker == 0 || fromBroker(p, o));
            if (ok) {
                kept.push_back(std::move(pairs[i]));
            }
        }
        pairs = std::move(kept);
        // Accepted after the loop, because a new pair has no slots in this pass's poll set.
        if (fds[0].revents != 0) {
            takeConnection(pairs, o);
        }
    }
}

void MqttRelay::takeConnection(std::vector<std::unique_ptr<Pair>>& pairs, const Options& o) {
    auto pair = std::make_unique<Pair>();
    pair->client = ::accept(_listenFd, nullptr, nullptr);
    if (pair->client < 0) {
        return;
    }
    ++_accepted;
    if (o.refusing) {
        return;  // the pair closes the client at once
    }
    if (!o.stall) {
        pair->broker = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopback(_targetPort);
        if (pair->broker < 0 || connect(pair->broker, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            return;  // the pair closes the client: like a broker that is down
        }
    }
    // A stalled pair never gets a broker socket; its client stays open until it leaves or cut()
    // closes it.
    pairs.push_back(std::move(pair));
}

bool MqttRelay::fromClient(Pair& p, const Options& o) {
    if (!readInto(p.client, p.fromClient)) {
        return false;
    }
    if (_raw) {
        // Raw mode forwards bytes as they come, packet boundaries or not.
        const bool ok = sendAll(p.broker, p.fromClient);
        p.fromClient.clear();
        return ok;
    }
    std::size_t header = 0;
    // A packet that has only partly arrived stays in `fromClient` for the next read.
    for (std::size_t size; (size = wholePacket(p.fromClient, header)) > 0;) {
        const std::string packet = p.fromClient.substr(0, size);
        p.fromClient.erase(0, size);
        const auto type = static_cast<unsigned char>(packet[0]) >> 4;
        // The variable header starts with the two-byte length and the four letters of the protocol
        // name, so offset 6 holds the protocol level: 5 for MQTT 5, 4 for 3.1.1.
        if (type == CONNECT && packet.size() > header + 6) {
            p.v5 = packet[header + 6] == 5;
            (p.v5 ? _v5Connects : _v311Connects)++;
            if (p.v5 && o.refusal == V5Refusal::connack1) {
                // A CONNACK in the 3.1.1 layout with return code 1, unacceptable protocol version;
                // the else branch below then closes the connection.
                sendAll(p.client, std::string("\x20\x02\x00\x01", 4));
            }
            if (o.refusal == V5Refusal::goingDown) {
                // Locked because refuseV5() resets the count from the test's thread.
                std::lock_guard<std::mutex> lock(_mutex);
                // MQTT 5 first, then 3.1.1: what a client that falls back tries.
                if (_goingDownCloses < 2 && p.v5 == (_goingDownCloses == 0)) {
                    ++_goingDownCloses;
                    // Returning false drops the pair, so packets after this CONNECT are not
                    // forwarded.
                    return false;
                }
            } else if (p.v5 && o.refusal != V5Refusal::none) {
                return false;
            }
        }
        if (type == PUBACK && o.dropClientAcks) {
            ++_droppedAcks;
            continue;
        }
        if (!sendAll(p.broker, packet)) {
            return false;
        }
    }
    return true;
}

bool MqttRelay::fromBroker(Pair& p, const Options& o) {
    if (!readInto(p.broker, p.fromBroker)) {
        return false;
    }
    if (o.dropToClient) {
        // Whole packets only, so that what passes later still starts at a packet's head.
        std::size_t header = 0;
        // Packet-aware mode discards only whole packets and keeps a partial one, counting each
        // dropped packet; raw mode discards every byte without counting.
        for (std::size_t size; !_raw && (size = wholePacket(p.fromBroker, header)) > 0;) {
            p.fromBroker.erase(0, size);
            ++_droppedToClient;
        }
        if (_raw) {
            p.fromBroker.clear();
        }
        // The pair stays open; the client just receives nothing.
        return true;
    }
    if (_raw) {
        const bool ok = sendAll(p.client, p.fromBroker);
        p.fromBroker.clear();
        return ok;
    }
    std::size_t header = 0;
    for (std::size_t size; (size = wholePacket(p.fromBroker, header)) > 0;) {
        std::string packet = p.fromBroker.substr(0, size);
        p.fromBroker.erase(0, size);
        const auto type = static_cast<unsigned char>(packet[0]) >> 4;
        if (type == SUBACK && o.refuseSubscriptions) {
            // Changed in place before forwarding; its length stays the same.
            refuse(packet, header, p.v5);
        }
        if (type == CONNACK && o.connackDelay.count() > 0) {
            // The sleep holds up the relay thread, so every pair waits, not only this one.
            std::this_thread::sleep_for(o.connackDelay);
        }
        if (!sendAll(p.client, packet)) {
            return false;
        }
    }
    return true;
}

}  // namespace vppcmd_test
