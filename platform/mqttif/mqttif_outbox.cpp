// The outbox: callers' messages wait here until the network thread hands them to the library.
// offer runs on any thread; the rest on the network thread.
#include "mqttif_internal.h"

#include <algorithm>
#include <climits>
#include <cstdio>

namespace mqttif {

namespace {

enum class Handover {
    taken,    // the library has it (sent, or kept for the next connection) until its callback
    later,    // not taken: the connection is gone; it waits in the outbox
    refused,  // not taken, and never will be
};

// Hands one message to the library; only the network thread calls it, so the order holds.
// `rc` gets the library's answer.
Handover publishNow(Session& s, const OutMessage& m, int& rc) {
    if (m.payload.size() > static_cast<std::size_t>(INT_MAX)) {
        rc = MOSQ_ERR_PAYLOAD_SIZE;
        report("message on %s dropped: %s", m.topic.c_str(), mosquitto_strerror(MOSQ_ERR_PAYLOAD_SIZE));
        return Handover::refused;
    }
    int mid = 0;
    s.publishing = true;
    s.confirmedWhilePublishing = 0;
    rc = mosquitto_publish(s.link.client, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                           m.payload.data(), m.qos, m.retain);
    s.publishing = false;
    // With QoS 1 or 2 the library keeps a message it could not write for lack of a connection and
    // sends it on the next one, with its callback: it must not be queued again.
    if (rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_NO_CONN && m.qos > 0)) {
        // A QoS 0 message may be written, and its callback run, within the call: no entry then.
        if (rc == MOSQ_ERR_SUCCESS && mid != 0 && s.confirmedWhilePublishing == mid) {
            return Handover::taken;
        }
        s.inFlight[mid] = InFlight{m.topic, m.bytes(), m.qos};
        s.inFlightBytes += m.bytes();
        s.outstanding.store(static_cast<int>(s.inFlight.size()));
        return Handover::taken;
    }
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_NOMEM) {
        return Handover::later;
    }
    report("message on %s dropped: %s", m.topic.c_str(), errorText(rc).c_str());
    return Handover::refused;
}

}  // namespace

void trimOutbox(Session& s) {
    // Connected, the outbox also holds what the library will take at the next wake-up.
    const std::size_t open =
        s.connected ? static_cast<std::size_t>(std::max(0, PUBLISH_WINDOW - s.outstanding.load())) : 0;
    const std::size_t maxCount = s.maxQueued + open;
    while (!s.queue.empty() && (s.queue.size() > maxCount || s.queuedBytes > s.maxQueuedBytes)) {
        if (s.queue.size() > maxCount) {
            ++s.droppedByCount;
        } else {
            ++s.droppedByBytes;
        }
        s.queuedBytes -= s.queue.front().bytes();
        s.queue.pop_front();
        lib().dropped.fetch_add(1);
    }
}

bool offer(Session& s, OutMessage message) {
    std::size_t tooLarge = 0;
    {
        std::lock_guard<std::mutex> lock(s.sendMutex);
        if (!s.connected && s.maxQueued == 0) {
            return false;
        }
        if (message.bytes() > s.maxQueuedBytes) {
            tooLarge = s.maxQueuedBytes;
        } else {
            s.queuedBytes += message.bytes();
            s.queue.push_back(std::move(message));
            trimOutbox(s);
        }
    }
    if (tooLarge > 0) {
        report("message of %zu bytes on %s refused: larger than max_queued_bytes (%zu)", message.bytes(),
               message.topic.c_str(), tooLarge);
        return false;
    }
    wakeNetwork(s);
    return true;
}

void reportDropped(Session& s, bool now) {
    std::size_t byCount = 0;
    std::size_t byBytes = 0;
    std::size_t maxQueued = 0;
    std::size_t maxQueuedBytes = 0;
    {
        std::lock_guard<std::mutex> lock(s.sendMutex);
        const auto at = Clock::now();
        // A flood against a stalled broker drops at every offer: one line per interval, with its count.
        if ((s.droppedByCount == 0 && s.droppedByBytes == 0) ||
            (!now && at - s.droppedReportedAt < DROP_REPORT_INTERVAL)) {
            return;
        }
        s.droppedReportedAt = at;
        std::swap(byCount, s.droppedByCount);
        std::swap(byBytes, s.droppedByBytes);
        maxQueued = s.maxQueued;
        maxQueuedBytes = s.maxQueuedBytes;
    }
    if (byCount > 0) {
        report("send queue full (max_queued %zu): dropped the %zu oldest messages", maxQueued, byCount);
    }
    if (byBytes > 0) {
        report("send queue over max_queued_bytes (%zu): dropped %zu messages", maxQueuedBytes, byBytes);
    }
}

void publishAvailability(Session& s, const std::string& payload) {
    if (s.config.availabilityTopic.empty()) {
        return;
    }
    const OutMessage message{s.config.availabilityTopic, payload, AVAILABILITY_QOS, s.config.availabilityRetain};
    int rc = MOSQ_ERR_SUCCESS;
    if (publishNow(s, message, rc) == Handover::later) {
        report("publish of \"%s\" on %s failed: %s", payload.c_str(), s.config.availabilityTopic.c_str(),
               errorText(rc).c_str());
    }
}

void drainOutbox(Session& s) {
    reportDropped(s);
    for (;;) {
        OutMessage message;
        {
            std::lock_guard<std::mutex> lock(s.sendMutex);
            if (!s.connected) {
                return;
            }
            if (s.queue.empty()) {
                break;
            }
            // The library holds one window's worth, and within max_queued_bytes unless it holds
            // nothing; the rest waits here, under the outbox's bounds.
            const std::size_t next = s.queue.front().bytes();
            if (s.inFlight.size() >= static_cast<std::size_t>(PUBLISH_WINDOW) ||
                (!s.inFlight.empty() && s.inFlightBytes + next > s.maxQueuedBytes)) {
                return;
            }
            message = std::move(s.queue.front());
            s.queue.pop_front();
            s.queuedBytes -= message.bytes();
        }
        int rc = MOSQ_ERR_SUCCESS;
        if (publishNow(s, message, rc) == Handover::later) {
            // Lost again: it goes back to the front and waits for the next connection.
            std::lock_guard<std::mutex> lock(s.sendMutex);
            s.queuedBytes += message.bytes();
            s.queue.push_front(std::move(message));
            return;
        }
    }
    // A clean disconnect suppresses the will, so offline is said explicitly, after the results.
    if (s.closing.load() && !s.flushed.load()) {
        publishAvailability(s, s.config.payloadOffline);
        s.flushed.store(true);
    }
}

void forgetUnwritten(Session& s) {
    for (auto it = s.inFlight.begin(); it != s.inFlight.end();) {
        if (it->second.qos == 0) {
            s.inFlightBytes -= it->second.bytes;
            it = s.inFlight.erase(it);
        } else {
            ++it;
        }
    }
    s.outstanding.store(static_cast<int>(s.inFlight.size()));
}

void onPublish(mosquitto*, void* context, int mid, int reason, const mosquitto_property*) {
    guarded("publish callback", [context, mid, reason] {
        auto* s = static_cast<Session*>(context);
        const auto it = s->inFlight.find(mid);
        if (it == s->inFlight.end()) {
            if (s->publishing) {
                s->confirmedWhilePublishing = mid;
            }
            return;  // a QoS 0 message forgotten with its connection
        }
        // 0x80 and above are failures (MQTT 5); 3.1.1 acknowledgements carry none.
        if (reason >= 0x80) {
            lib().refused.fetch_add(1);
            char code[16];
            std::snprintf(code, sizeof code, "0x%02x", static_cast<unsigned>(reason) & 0xffU);
            s->refusals.write("the broker refused a message on " + it->second.topic + ": " +
                                  mosquitto_reason_string(reason) + " (" + code + ")",
                              Clock::now());
        }
        s->inFlightBytes -= it->second.bytes;
        s->inFlight.erase(it);
        s->outstanding.store(static_cast<int>(s->inFlight.size()));
    });
}

}  // namespace mqttif
