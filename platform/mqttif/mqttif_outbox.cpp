// The outbox: callers' messages wait here until the network thread hands them to the library,
// and the library's answers for them. offer runs on any thread; the rest on the network thread.
#include "mqttif_internal.h"

#include <algorithm>
#include <climits>

namespace mqttif {

namespace {

enum class Handover {
    taken,    // the library has it (sent, or kept for the next connection) until its callback
    later,    // not taken: the connection is gone; it waits in the outbox
    refused,  // not taken, and never will be
};

void countOutstanding(Session& s) { s.outstanding.store(static_cast<int>(s.handed.size())); }

// Notes a message the library took as `mid`, to tell its tag how it ended.
void noteHandedOver(Session& s, int mid, const OutMessage& m) {
    try {
        s.handed.add(mid, HandedMessages::Entry{m.tag, m.qos, m.topic, m.bytes()});
    } catch (const std::exception& e) {
        // Its answer will find nothing: it is told lost now, and may come twice.
        report("message on %s not followed: %s", m.topic.c_str(), e.what());
        notifyDone(m.tag, MQTTIF_DONE_LOST);
    }
    countOutstanding(s);
}

// Hands one message to the library; only the network thread calls it, so the order holds.
// `rc` gets the library's answer. A message refused here is told so.
Handover publishNow(Session& s, const OutMessage& m, int& rc) {
    if (m.payload.size() > static_cast<std::size_t>(INT_MAX)) {
        rc = MOSQ_ERR_PAYLOAD_SIZE;
        report("message on %s dropped: %s", m.topic.c_str(), mosquitto_strerror(MOSQ_ERR_PAYLOAD_SIZE));
        notifyDone(m.tag, MQTTIF_DONE_REFUSED);
        return Handover::refused;
    }
    // With the client in threaded mode the library only queues the packet here, so its callback
    // cannot come before the message is noted.
    int mid = 0;
    rc = mosquitto_publish(s.link.client, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                                     m.payload.data(), m.qos, m.retain);
    // With QoS 1 or 2 the library keeps a message it could not write for lack of a connection and
    // sends it on the next one, with its callback: it must not be queued again.
    if (rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_NO_CONN && m.qos > 0)) {
        noteHandedOver(s, mid, m);
        return Handover::taken;
    }
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_NOMEM) {
        return Handover::later;
    }
    report("message on %s dropped: %s", m.topic.c_str(), errorText(rc).c_str());
    notifyDone(m.tag, MQTTIF_DONE_REFUSED);
    return Handover::refused;
}

}  // namespace

namespace {

// When the drops not yet reported are due for their line. Call with sendMutex held.
Clock::time_point dropReportDue(const Session& s) {
    const Clock::time_point gathered = s.firstDropAt + DROP_GATHER;
    return s.droppedReportedAt == Clock::time_point{} ? gathered
                                                      : std::max(gathered, s.droppedReportedAt + DROP_REPORT_INTERVAL);
}

}  // namespace

void trimOutbox(Session& s) {
    // Connected, the outbox also holds what the library's window takes at the next wake-up.
    const std::size_t open =
        s.connected ? PUBLISH_WINDOW - std::min(PUBLISH_WINDOW, static_cast<std::size_t>(s.outstanding.load())) : 0;
    const std::size_t maxCount = s.maxQueued + open;
    while (!s.queue.empty() && (s.queue.size() > maxCount || s.queuedBytes > s.maxQueuedBytes)) {
        if (s.droppedByCount == 0 && s.droppedByBytes == 0) {
            s.firstDropAt = Clock::now();
        }
        if (s.queue.size() > maxCount) {
            ++s.droppedByCount;
        } else {
            ++s.droppedByBytes;
        }
        s.queuedBytes -= s.queue.front().bytes();
        notifyDone(s.queue.front().tag, MQTTIF_DONE_LOST);  // held back past sendMutex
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
        if ((s.droppedByCount == 0 && s.droppedByBytes == 0) || (!now && dropReportDue(s) > Clock::now())) {
            return;
        }
        const Clock::time_point at = Clock::now();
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

// The refusals of a window are written at its end (or at the stop) even when no later refusal
// comes to bring them. Network thread, or closeSession once that thread has ended.
void reportRefusals(Session& s, bool now) {
    const Clock::time_point at = Clock::now();
    if (s.refusalsUnreported == 0 || (!now && at < s.nextRefusalReport)) {
        return;
    }
    if (s.refusalsUnreported == 1) {
        report("message on %s refused by the broker: %s", s.lastRefusedTopic.c_str(), s.lastRefusalReason.c_str());
    } else {
        report("%zu messages on %s refused by the broker since the last report, the last: %s", s.refusalsUnreported,
               s.lastRefusedTopic.c_str(), s.lastRefusalReason.c_str());
    }
    s.refusalsUnreported = 0;
    s.nextRefusalReport = at + REFUSAL_REPORT_INTERVAL;
}

int refusalReportDueMs(const Session& s, Clock::time_point now) {
    if (s.refusalsUnreported == 0) {
        return -1;
    }
    return s.nextRefusalReport <= now
               ? 0
               : static_cast<int>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(s.nextRefusalReport - now).count() + 1);
}

int dropReportDueMs(Session& s, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(s.sendMutex);
    if (s.droppedByCount == 0 && s.droppedByBytes == 0) {
        return -1;
    }
    const auto due = dropReportDue(s);
    return due <= now ? 0 : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1);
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
    s.windowOpened = false;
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
            // The library holds one window, and within max_queued_bytes unless it holds nothing;
            // the rest waits here, under the outbox's bounds.
            if (s.handed.size() >= PUBLISH_WINDOW ||
                (s.handed.size() > 0 && s.handed.bytes() + s.queue.front().bytes() > s.maxQueuedBytes)) {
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

void loseUnwritten(Session& s) {
    const std::size_t lost = s.handed.loseAll(true);
    countOutstanding(s);
    if (lost > 0) {
        report("%zu QoS 0 messages not yet written were lost with the connection", lost);
    }
}

std::size_t loseHandedAtDestroy(Session& s) {
    const std::size_t lost = s.handed.loseAll(false);
    countOutstanding(s);
    return lost;
}

// The library's answer: a QoS 0 message written, or the broker's acknowledgement. An MQTT 5
// broker may refuse a message there (not authorised, quota exceeded): it is not sent.
void onPublish(mosquitto*, void* context, int mid, int reason, const mosquitto_property*) {
    guarded("publish callback", [context, mid, reason] {
        auto& s = *static_cast<Session*>(context);
        HandedMessages::Entry entry;
        if (!s.handed.take(mid, entry)) {
            return;  // given up already and told lost
        }
        countOutstanding(s);
        s.windowOpened = true;
        if (reason >= 0x80) {
            lib().refused.fetch_add(1);
            ++s.refusalsUnreported;
            s.lastRefusedTopic = entry.topic;
            s.lastRefusalReason = mosquitto_reason_string(reason);
            reportRefusals(s, false);
            notifyDone(entry.tag, MQTTIF_DONE_REFUSED);
        } else {
            notifyDone(entry.tag, MQTTIF_DONE_ACKNOWLEDGED);
        }
    });
}

}  // namespace mqttif
