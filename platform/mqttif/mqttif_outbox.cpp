// The outbox: messages accepted while disconnected and their hand-over to the library; caller and network threads.
#include "mqttif_internal.h"

#include <climits>

namespace mqttif {

// Hands one message to the library; call with sendMutex held so messages keep their order.
int publishNow(Session& s, const std::string& topic, const std::string& payload, int qos, bool retain) {
    if (payload.size() > static_cast<std::size_t>(INT_MAX)) {
        return MOSQ_ERR_PAYLOAD_SIZE;
    }
    s.outstanding.fetch_add(1);
    const int rc = mosquitto_publish(s.link.client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        s.outstanding.fetch_sub(1);
    }
    return rc;
}

// Keeps `message` for the next connection; a full queue gives up its oldest message.
void enqueue(Session& s, std::string message) {
    if (s.queue.size() >= static_cast<std::size_t>(s.config.maxQueued)) {
        s.queue.pop_front();
        ++s.dropped;
    }
    s.queue.push_back(std::move(message));
}

void reportDropped(Session& s) {
    if (s.dropped > 0) {
        report("send queue full (max_queued %d): dropped the %zu oldest messages", s.config.maxQueued, s.dropped);
        s.dropped = 0;
    }
}

// Publishes the online or offline payload when availability is configured. Call with sendMutex
// held.
void publishAvailability(Session& s, const std::string& payload) {
    if (s.config.availabilityTopic.empty()) {
        return;
    }
    const int rc = publishNow(s, s.config.availabilityTopic, payload, AVAILABILITY_QOS, s.config.availabilityRetain);
    if (rc != MOSQ_ERR_SUCCESS) {
        report("publish of \"%s\" on %s failed: %s", payload.c_str(), s.config.availabilityTopic.c_str(),
               errorText(rc).c_str());
    }
}

// Publishes what waited for the connection, in order. Call with sendMutex held.
void drainQueue(Session& s) {
    reportDropped(s);
    while (!s.queue.empty()) {
        const int rc = publishNow(s, s.config.topicPub, s.queue.front(), s.config.qos, false);
        if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_NOMEM) {
            return;  // lost again: the rest waits for the next connection
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            report("queued message dropped: %s", errorText(rc).c_str());
        }
        s.queue.pop_front();
    }
}

void onPublish(mosquitto*, void* context, int) {
    static_cast<Session*>(context)->outstanding.fetch_sub(1);
}

}  // namespace mqttif
