// The listener's side of the self-test: reading the CONNECT, writing PUBLISH packets; setup's thread.
#include "mqttif_selftest.h"

#include <cstdio>

namespace mqttif {

namespace {

// Larger than any CONNECT the layer makes; a bigger one is a fault of its own.
constexpr std::size_t MAX_PACKET = 65536;

// Reads the parts of a packet in order; `ok` turns false at the first byte missing.
struct Reader {
    const std::string& data;
    std::size_t at = 0;
    bool ok = true;
    std::uint32_t number(int bytes) {
        std::uint32_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            if (at >= data.size()) {
                ok = false;
                return 0;
            }
            value = (value << 8) | static_cast<unsigned char>(data[at++]);
        }
        return value;
    }
    std::uint32_t varint() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4 && at < data.size(); ++i) {
            const unsigned char byte = static_cast<unsigned char>(data[at++]);
            value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
            if ((byte & 0x80) == 0) {
                return value;
            }
        }
        ok = false;
        return 0;
    }
    void skip(std::size_t n) {
        ok = ok && at + n <= data.size();
        at = ok ? at + n : data.size();
    }
};

void checkProperty(std::vector<std::string>& problems, const char* name, bool seen, std::uint32_t value,
                   std::uint32_t expected) {
    char text[160];
    if (expected > 0 && !seen) {
        std::snprintf(text, sizeof text, "no %s (expected %u)", name, expected);
    } else if (expected == 0 && seen) {
        std::snprintf(text, sizeof text, "%s %u sent, none expected", name, value);
    } else if (seen && value != expected) {
        std::snprintf(text, sizeof text, "%s %u, expected %u", name, value, expected);
    } else {
        return;
    }
    problems.emplace_back(text);
}

}  // namespace

// The length of the first whole packet of `buffer`, 0 while it is incomplete; SIZE_MAX when it
// cannot be one.
std::size_t wholePacket(const std::string& buffer) {
    Reader r{buffer, 1};
    if (buffer.size() < 2) {
        return 0;
    }
    const std::uint32_t length = r.varint();
    if (!r.ok) {
        return buffer.size() >= 5 ? SIZE_MAX : 0;
    }
    const std::size_t total = r.at + length;
    return total > MAX_PACKET ? SIZE_MAX : (buffer.size() >= total ? total : 0);
}

std::string publishPacket(bool v5, bool dup, int mid, const std::string& topic) {
    std::string body;
    body += static_cast<char>(topic.size() >> 8);
    body += static_cast<char>(topic.size() & 0xFF);
    body += topic;
    body += static_cast<char>(mid >> 8);
    body += static_cast<char>(mid & 0xFF);
    if (v5) {
        body += '\0';  // no properties
    }
    body += "1";
    const char header = static_cast<char>(0x30 | (dup ? 0x08 : 0) | 0x02);  // QoS 1
    return std::string(1, header) + static_cast<char>(body.size()) + body;
}

std::vector<std::string> connectProblems(const std::string& packet, bool v311, std::uint32_t sessionExpiry,
                                         std::uint32_t maxPacketSize) {
    std::vector<std::string> problems;
    Reader r{packet};
    const std::uint32_t type = r.number(1) >> 4;
    r.varint();
    const std::uint32_t nameLength = r.number(2);
    const std::string name = r.ok && r.at + nameLength <= packet.size() ? packet.substr(r.at, nameLength) : "";
    r.skip(nameLength);
    const std::uint32_t level = r.number(1);
    r.skip(3);  // connect flags, keep alive
    if (!r.ok || type != 1 || name != "MQTT") {
        problems.emplace_back("no MQTT CONNECT packet");
        return problems;
    }
    const std::uint32_t expectedLevel = v311 ? 4 : 5;
    if (level != expectedLevel) {
        problems.push_back("protocol level " + std::to_string(level) + ", expected " + std::to_string(expectedLevel));
    }
    if (level != 5) {
        return problems;  // 3.1.1 has no properties; a wrong level is named above
    }
    bool expirySeen = false;
    bool maxSeen = false;
    std::uint32_t expiry = 0;
    std::uint32_t maxSize = 0;
    const std::uint32_t propertiesLength = r.varint();
    const std::size_t end = r.at + propertiesLength;
    while (r.ok && r.at < end) {
        const std::uint32_t id = r.number(1);
        switch (id) {
        case 0x11: expirySeen = true; expiry = r.number(4); break;
        case 0x27: maxSeen = true; maxSize = r.number(4); break;
        case 0x21: case 0x22: r.skip(2); break;  // receive maximum, topic alias maximum
        case 0x17: case 0x19: r.skip(1); break;  // request problem / response information
        case 0x15: case 0x16: r.skip(r.number(2)); break;  // authentication method and data
        case 0x26: r.skip(r.number(2)); r.skip(r.number(2)); break;  // user property
        default: r.ok = false; break;
        }
    }
    if (!r.ok || r.at != end) {
        problems.emplace_back("CONNECT properties unreadable");
        return problems;
    }
    if (!v311) {
        checkProperty(problems, "Session Expiry Interval", expirySeen, expiry, sessionExpiry);
        checkProperty(problems, "Maximum Packet Size", maxSeen, maxSize, maxPacketSize);
    } else if (expirySeen || maxSeen) {
        problems.emplace_back("MQTT 5 properties sent for MQTT 3.1.1");
    }
    return problems;
}

}  // namespace mqttif
