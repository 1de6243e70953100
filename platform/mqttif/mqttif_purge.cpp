// The purge of the session a broker kept for this client while the daemon was stopped; network thread.
#include "mqttif_internal.h"

#include <poll.h>

#include <algorithm>

namespace mqttif {

namespace {

// Serves `link` on the calling thread until `done()`, the deadline, a closed socket or a stop;
// false on a stop.
template <typename Done>
bool serveUntil(Session& s, Link& link, Clock::time_point deadline, Done done) {
    while (!done()) {
        const auto now = Clock::now();
        const int fd = mosquitto_socket(link.client);
        if (s.stopping.load() || now >= deadline || fd < 0) {
            return !s.stopping.load();
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        pollfd fds[2] = {{s.wakeFd, POLLIN, 0},
                         {fd, static_cast<short>(POLLIN | (mosquitto_want_write(link.client) ? POLLOUT : 0)), 0}};
        if (poll(fds, 2, static_cast<int>(std::min<long long>(left, CONNECT_WAIT_MS))) > 0 && fds[1].revents != 0) {
            serviceSocket(link, fds[1].revents);
        }
        mosquitto_loop_misc(link.client);
        writeIfWanted(link);
    }
    return !s.stopping.load();
}

enum class PurgeResult { done, failed, stopped };

// Connects once with a clean start and disconnects, so that commands the broker kept for this
// client id while the daemon was stopped are discarded instead of executed hours late.
PurgeResult discardOldSession(Session& s, const BrokerAddress& broker, bool v311, Failure& failure,
                              bool& v5Refused) {
    Link purge;
    purge.tls = usesTls(broker.uri);
    purge.reset(v311);
    purge.client = mosquitto_new(s.config.clientId.c_str(), true, &purge);
    if (purge.client == nullptr) {
        failure = {"cannot create an MQTT client", "out of memory"};
        return PurgeResult::failed;
    }
    mosquitto_connect_v5_callback_set(purge.client,
                                      [](mosquitto*, void* context, int reason, int, const mosquitto_property*) {
                                          static_cast<Link*>(context)->ev.connack = reason;
                                      });
    mosquitto_disconnect_v5_callback_set(purge.client,
                                         [](mosquitto*, void* context, int rc, const mosquitto_property*) {
                                             const int error = errno;
                                             auto* link = static_cast<Link*>(context);
                                             link->ev.disconnected = true;
                                             link->ev.disconnectRc = rc;
                                             link->ev.disconnectErrno = error;
                                         });
    int rc = configureClient(purge, s.config);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = selectProtocol(purge.client, v311, 0, s.config.keepalive, static_cast<std::uint32_t>(s.config.maxPacketSize));
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = startConnect(s, purge, broker);
        if (rc != MOSQ_ERR_SUCCESS && purge.resolveError.empty()) {
            purge.ev.disconnected = true;
            purge.ev.disconnectRc = rc;
            purge.ev.disconnectErrno = errno;
        }
    }
    PurgeResult result = PurgeResult::failed;
    if (!serveUntil(s, purge, s.deadline, [&purge] { return !purge.awaitingConnack(); })) {
        result = PurgeResult::stopped;
    } else if (purge.ev.connack == 0) {
        result = PurgeResult::done;
        purge.ev.disconnected = false;
        if (mosquitto_disconnect(purge.client) == MOSQ_ERR_SUCCESS) {
            serveUntil(s, purge, Clock::now() + DESTROY_FLUSH_TIMEOUT, [&purge] { return purge.ev.disconnected; });
        }
    } else {
        v5Refused = refusesV5(purge);
        failure = judgeFailure(purge, broker.uri, s.config);
    }
    if (result != PurgeResult::stopped && !v5Refused) {
        weighFallBack(s, purge);
    }
    if (v5Refused && s.config.protocolVersion == ProtocolVersion::automatic) {
        useV311From(s, purge);
    }
    mosquitto_destroy(purge.client);
    return s.stopping.load() ? PurgeResult::stopped : result;
}

}  // namespace

// In the setup round, with a kept session: first empties what the broker kept for this client.
// False when the attempt is over (failed, moved on or stopped).
bool purgeFirst(Session& s) {
    const auto& broker = s.config.brokers[s.current];
    for (;;) {
        Failure failure;
        bool v5Refused = false;
        const bool v311 = s.useV311[s.current];
        switch (discardOldSession(s, broker, v311, failure, v5Refused)) {
        case PurgeResult::done:
            s.purged[s.current] = true;
            // The connect gets a budget of its own: a slow purge must not leave it a remainder.
            s.deadline = Clock::now() + std::chrono::milliseconds(s.config.connectTimeoutMs);
            return true;
        case PurgeResult::stopped:
            return false;
        case PurgeResult::failed:
            break;
        }
        if (v5Refused && s.config.protocolVersion == ProtocolVersion::automatic) {
            s.deadline = Clock::now() + std::chrono::milliseconds(s.config.connectTimeoutMs);
            continue;
        }
        attemptFailed(s, failure);
        return false;
    }
}

}  // namespace mqttif
