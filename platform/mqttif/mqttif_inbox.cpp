// Messages from the broker: the redelivery record and the hand-over to the receive function; network thread.
#include "mqttif_internal.h"
#include "mqttif_selftest.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace mqttif {

namespace {

// Messages kept while no receive function is registered.
constexpr std::size_t MAX_PENDING_MESSAGES = 1000;
// A PUBLISH packet's bytes besides its topic and payload, at most: fixed header, topic length,
// packet id.
constexpr std::size_t PUBLISH_OVERHEAD = 9;
// What is kept of the messages handed over, to recognise one the broker delivers again.
constexpr std::size_t REDELIVERY_RECORD_SIZE = 4096;
constexpr auto REDELIVERY_RECORD_AGE = std::chrono::hours(1);

std::uint64_t digestOf(const std::string& topic, const char* payload, std::size_t size) {
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    const auto mix = [&hash](unsigned char c) { hash = (hash ^ c) * 1099511628211ULL; };
    for (char c : topic) {
        mix(static_cast<unsigned char>(c));
    }
    mix(0);
    for (std::size_t i = 0; i < size; ++i) {
        mix(static_cast<unsigned char>(payload[i]));
    }
    return hash;
}

}  // namespace

// The library writes "Client ID received PUBLISH (dD, qQ, rR, mMID, 'TOPIC', ... (N bytes))" for
// each PUBLISH it reads, before it hands the message over. A line it cut short (a long topic)
// or worded otherwise leaves the flag unknown.
void DupFlags::noteLogLine(const char* line) {
    static const std::string marker = " received PUBLISH (d";
    static const std::string topicEnd = "', ... (";
    // Every packet has its line: most are passed over before anything is copied.
    if (line == nullptr || std::strncmp(line, "Client ", 7) != 0 || std::strstr(line, marker.c_str()) == nullptr) {
        return;
    }
    const std::string text = line;
    const std::size_t at = text.find(marker);
    int dup = -1;
    int qos = -1;
    int retain = -1;
    int mid = -1;
    int consumed = 0;
    const char* fields = text.c_str() + at + marker.size();
    if (std::sscanf(fields, "%d, q%d, r%d, m%d, '%n", &dup, &qos, &retain, &mid, &consumed) != 4 || consumed == 0 ||
        (dup != 0 && dup != 1)) {
        return;
    }
    const std::size_t topicAt = static_cast<std::size_t>(fields - text.c_str()) + static_cast<std::size_t>(consumed);
    const std::size_t topicStop = text.rfind(topicEnd);
    if (topicStop == std::string::npos || topicStop < topicAt ||
        text.compare(text.size() - 8, 8, " bytes))") != 0) {
        return;
    }
    if (_noted.size() >= MAX_NOTED) {
        _noted.pop_front();
    }
    _noted.push_back(Noted{mid, text.substr(topicAt, topicStop - topicAt), dup == 1});
}

DupFlag DupFlags::take(int mid, const std::string& topic) {
    for (auto it = _noted.rbegin(); it != _noted.rend(); ++it) {
        if (it->mid == mid && it->topic == topic) {
            const DupFlag flag = it->dup ? DupFlag::set : DupFlag::clear;
            _noted.erase(std::next(it).base());
            return flag;
        }
    }
    return DupFlag::unknown;
}

// A broker that resumes a session delivers again what it has no acknowledgement for, with the
// same packet id and the DUP flag; a message with the flag and the packet id, topic and payload
// of one handed over on an earlier connection of the same session is such a delivery. Where the
// flag is unknown, the match alone decides: running a write twice is the worse fault.
bool RedeliveryRecord::isRedelivery(DupFlag flag, int mid, std::uint64_t digest, unsigned connection,
                                    Clock::time_point now) {
    trim(now);
    if (flag == DupFlag::clear) {
        return false;
    }
    const auto it = _byMid.find(mid);
    return it != _byMid.end() && it->second.digest == digest && it->second.connection != connection;
}

void RedeliveryRecord::add(int mid, std::uint64_t digest, unsigned connection, Clock::time_point now) {
    _byMid[mid] = Entry{digest, connection, now};
    _order.emplace_back(mid, now);
    trim(now);
}

void RedeliveryRecord::trim(Clock::time_point now) {
    while (!_order.empty() &&
           (_order.size() > REDELIVERY_RECORD_SIZE || now - _order.front().second > REDELIVERY_RECORD_AGE)) {
        const auto it = _byMid.find(_order.front().first);
        if (it != _byMid.end() && it->second.at == _order.front().second) {
            _byMid.erase(it);
        }
        _order.pop_front();
    }
}

// The session whose message this thread is delivering, while it does: the network thread's own,
// which outlives every callback it makes.
thread_local Session* receiving = nullptr;

// A message that arrives before a receive function is registered (the daemon registers it only
// after setup and the topic calls) is kept and handed over by setReceive.
void deliver(const std::string& topic, const std::string& payload) {
    Library& l = lib();
    const DeferredReports deferred;
    std::lock_guard<std::mutex> lock(l.deliveryMutex);
    if (l.receiver != nullptr) {
        l.receiver(topic.c_str(), payload.c_str());
    } else if (l.pending.size() < MAX_PENDING_MESSAGES) {
        l.pending.emplace_back(topic, payload);
    } else {
        report("no receive function registered and %zu messages waiting: message on %s dropped",
               l.pending.size(), topic.c_str());
    }
}

void onMessage(mosquitto*, void* context, const mosquitto_message* message) {
    guarded("message callback", [context, message] {
        auto* s = static_cast<Session*>(context);
        // A payload with a NUL byte reaches the receive function cut at that byte.
        const std::string topic = message->topic != nullptr ? message->topic : "";
        const char* data = static_cast<const char*>(message->payload);
        const std::size_t size =
            data != nullptr && message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0;
        // A flag that the start's check could not read right is not believed: the match decides.
        const DupFlag taken = s->dupFlags.take(message->mid, topic);
        const DupFlag flag = dupFlagsTrusted() ? taken : DupFlag::unknown;
        // An MQTT 5 broker keeps such messages back itself; a 3.1.1 one cannot be told.
        const std::size_t packetBytes = size + topic.size() + PUBLISH_OVERHEAD;
        if (packetBytes > static_cast<std::size_t>(s->config.maxPacketSize)) {
            report("message of %zu bytes on %s dropped: larger than max_packet_size (%d)", packetBytes,
                   topic.c_str(), s->config.maxPacketSize);
            return;
        }
        if (message->qos > 0) {
            const auto now = Clock::now();
            const std::uint64_t digest = digestOf(topic, data, size);
            if (s->seen.isRedelivery(flag, message->mid, digest, s->connection, now)) {
                report("message %d on %s delivered again after a reconnect: acknowledged, not handed over again",
                       message->mid, topic.c_str());
                return;
            }
            s->seen.add(message->mid, digest, s->connection, now);
        }
        struct Mark {
            explicit Mark(Session* session) { receiving = session; }
            ~Mark() { receiving = nullptr; }
        } const mark(s);
        deliver(topic, size > 0 ? std::string(data, size) : std::string());
    });
}

}  // namespace mqttif

extern "C" int mqttif_replyInReceive(const char* message, unsigned long long tag) {
    mqttif::Session* s = mqttif::receiving;
    if (s == nullptr || message == nullptr) {
        return -1;
    }
    const mqttif::DeferredReports deferred;
    return mqttif::offer(*s, mqttif::OutMessage{s->topicPub, message, s->qos, false, tag}) ? 0 : -1;
}
