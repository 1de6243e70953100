// Messages from the broker: DUP flags, redeliveries, delivery; included through mqttif_internal.h.
#pragma once

#include <mosquitto.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

namespace mqttif {

using Clock = std::chrono::steady_clock;


// The DUP flag of a received PUBLISH, as far as it is known.
enum class DupFlag { unknown, clear, set };

// The DUP flags of PUBLISH packets lately received. libmosquitto reads the flag but its message
// does not carry it; the library's log line for each received PUBLISH does, and names the packet
// id and topic, so a message is matched to its line by both. Used by the network thread only.
class DupFlags {
public:
    // Notes the flag of a line that reports a received PUBLISH; other lines are ignored.
    void noteLogLine(const char* line);
    // The flag noted for the message `mid` on `topic`, then forgotten; unknown without a line.
    DupFlag take(int mid, const std::string& topic);

private:
    // QoS 2 messages are handed over only at their PUBREL, after other packets' lines.
    static constexpr std::size_t MAX_NOTED = 64;
    struct Noted {
        int mid;
        std::string topic;
        bool dup;
    };
    std::deque<Noted> _noted;
};

// The QoS 1 and 2 messages handed over lately, by packet id, to recognise one that a resumed
// session delivers again. Used by the network thread only.
class RedeliveryRecord {
public:
    // A message known to be sent without DUP is never a redelivery; one with DUP, or whose
    // flag is unknown, is one when it matches a message of an earlier connection.
    bool isRedelivery(DupFlag flag, int mid, std::uint64_t digest, unsigned connection, Clock::time_point now);
    void add(int mid, std::uint64_t digest, unsigned connection, Clock::time_point now);
    void clear() {
        _byMid.clear();
        _order.clear();
    }

private:
    struct Entry {
        std::uint64_t digest;
        unsigned connection;
        Clock::time_point at;
    };
    void trim(Clock::time_point now);
    std::unordered_map<int, Entry> _byMid;
    std::deque<std::pair<int, Clock::time_point>> _order;
};

// Hands a message to the receive function, or keeps it until one is registered.
void deliver(const std::string& topic, const std::string& payload);
void onMessage(mosquitto*, void* context, const mosquitto_message* message);
// The library's log lines: read for what its API does not show (mqttif_report.cpp).
void onLog(mosquitto*, void* context, int level, const char* line);

}  // namespace mqttif
