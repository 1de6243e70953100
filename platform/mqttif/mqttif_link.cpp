// One connection attempt: client options, protocol choice, connect, socket service, verdict; network thread.
#include "mqttif_internal.h"

#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace mqttif {

// TLS, credentials and socket options of every client; the version is chosen per connect.
int configureClient(Link& link, const Config& config) {
    mosquitto* client = link.client;
    // Only the thread that serves the socket writes to it: a publish from another thread is
    // queued, and that thread is woken for it.
    int rc = mosquitto_threaded_set(client, true);
    // Without it a result that follows a PUBACK waits for the broker's delayed ACK.
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS && !config.username.empty()) {
        rc = mosquitto_username_pw_set(client, config.username.c_str(),
                                       config.password.empty() ? nullptr : config.password.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && usesTls(config.brokerUri)) {
        rc = setTlsContext(link, config);
    }
    return rc;
}

int startConnect(Session& s, Link& link, const BrokerAddress& broker) {
    std::vector<std::string> addresses;
    std::string error;
    switch (resolveHost(s, broker.host, s.deadline, addresses, error)) {
    case Resolution::stopped:
        return MOSQ_ERR_EAI;
    case Resolution::failed:
        link.resolveError = error.empty() ? "no address" : error;
        return MOSQ_ERR_EAI;
    case Resolution::resolved:
        break;
    }
    setTlsPeer(link, broker.host);
    int rc = MOSQ_ERR_EAI;
    // An address that refuses at once (an IPv6 address without a route) gives way to the next.
    for (const std::string& address : addresses) {
        rc = mosquitto_connect_bind_async(link.client, address.c_str(), broker.port, s.config.keepalive, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) {
            break;
        }
    }
    return rc;
}

mosquitto_property* sessionExpiryProperty(std::uint32_t seconds) {
    mosquitto_property* properties = nullptr;
    mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, seconds);
    return properties;
}

// Chooses the MQTT version of the next connect and the CONNECT properties that go with it.
// libmosquitto has no asynchronous connect that takes properties; mosquitto_connect_bind_v5
// stores them for every later connect before it looks at the address, so a call without an
// address stores them (or clears them, for 3.1.1) and connects nowhere.
int selectProtocol(mosquitto* client, bool v311, std::uint32_t sessionExpiry, int keepalive,
                   std::uint32_t maxPacketSize) {
    int rc = mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, v311 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5);
    if (rc != MOSQ_ERR_SUCCESS) {
        return rc;
    }
    mosquitto_property* properties = !v311 && sessionExpiry > 0 ? sessionExpiryProperty(sessionExpiry) : nullptr;
    // The broker then keeps larger messages from us instead of our memory taking them.
    if (!v311 && maxPacketSize > 0) {
        rc = mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, maxPacketSize);
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_connect_bind_v5(client, nullptr, 0, keepalive, nullptr, properties);
    }
    mosquitto_property_free_all(&properties);
    return rc == MOSQ_ERR_INVAL ? MOSQ_ERR_SUCCESS : rc;
}

const char* versionName(bool v311) { return v311 ? "MQTT 3.1.1" : "MQTT 5"; }

// A failed TLS handshake closes the socket and returns its error without the disconnect
// callback; such an ending is recorded here as if the callback had come.
void noteEnding(Link& link, int rc) {
    if (rc != MOSQ_ERR_SUCCESS && !link.ev.disconnected && mosquitto_socket(link.client) < 0) {
        link.ev.disconnected = true;
        link.ev.disconnectRc = rc;
        link.ev.disconnectErrno = errno;
    }
}

void writeIfWanted(Link& link) {
    if (mosquitto_socket(link.client) < 0 || !mosquitto_want_write(link.client)) {
        return;
    }
    link.sawWantWrite = true;
    noteEnding(link, mosquitto_loop_write(link.client, PACKETS_PER_WAKE));
    if (link.ev.connack < 0 && mosquitto_socket(link.client) >= 0 && !mosquitto_want_write(link.client)) {
        link.connectWritten = true;
    }
}

// Lets the library read and write what poll found the socket ready for.
void serviceSocket(Link& link, short revents) {
    // During a TLS handshake a writable socket may be what the handshake waits for, and the
    // library moves the handshake on only in its read step.
    const bool handshake = link.tls && link.ev.connack < 0 && (revents & POLLOUT) != 0;
    if ((revents & (POLLIN | POLLERR | POLLHUP)) != 0 || handshake) {
        noteEnding(link, mosquitto_loop_read(link.client, PACKETS_PER_WAKE));
    }
    writeIfWanted(link);
}

// Ends the connection at once, whatever stage it is in; the library notices in its next read.
// A socket it keeps open (a TLS handshake) is closed by the next connect or by destroy.
void dropSocket(Link& link) {
    const int fd = mosquitto_socket(link.client);
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        mosquitto_loop_read(link.client, 1);
    }
}

std::string disconnectText(const Events& ev) {
    // libmosquitto 2.0 has no text of its own for it ("Unknown error.").
    if (ev.disconnectRc == MOSQ_ERR_KEEPALIVE) {
        return "keepalive timeout";
    }
    if (ev.disconnectRc == MOSQ_ERR_ERRNO) {
        return std::strerror(ev.disconnectErrno);
    }
    return ev.disconnectRc == MOSQ_ERR_SUCCESS ? "closed" : mosquitto_strerror(ev.disconnectRc);
}

// True when a broker showed that it takes only MQTT 3.1.1: it refused the version (a 3.1.1
// CONNACK with code 1 reaches us as reason 0x84), or it closed the connection after our CONNECT
// without a CONNACK.
bool refusesV5(const Link& link) {
    const Events& ev = link.ev;
    if (link.v311) {
        return false;
    }
    if (ev.connack == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || ev.connack == CONNACK_REFUSED_PROTOCOL_VERSION) {
        return true;
    }
    const bool closedByPeer = ev.disconnectRc == MOSQ_ERR_CONN_LOST || ev.disconnectRc == MOSQ_ERR_PROTOCOL ||
                              ev.disconnectRc == MOSQ_ERR_MALFORMED_PACKET ||
                              (ev.disconnectRc == MOSQ_ERR_ERRNO &&
                               (ev.disconnectErrno == ECONNRESET || ev.disconnectErrno == EPIPE));
    return ev.connack < 0 && ev.disconnected && link.connectWritten && closedByPeer;
}


Failure judgeFailure(const Link& link, const std::string& uri, const Config& config) {
    const Events& ev = link.ev;
    if (ev.connack > 0) {
        const std::string reason =
            link.v311 ? mosquitto_connack_string(ev.connack) : mosquitto_reason_string(ev.connack);
        return {"connection to " + uri + " refused (" + reason + ")", reason};
    }
    if (!ev.subscribeError.empty()) {
        return {"subscription to " + config.topicSub + " refused by " + uri + " (" + ev.subscribeError + ")",
                "subscription refused"};
    }
    if (!link.resolveError.empty()) {
        return {"cannot connect to " + uri + ": " + link.resolveError, link.resolveError};
    }
    if (ev.disconnected) {
        const std::string reason = link.tlsError.empty() ? disconnectText(ev) : "TLS: " + link.tlsError;
        return {"cannot connect to " + uri + ": " + reason, reason};
    }
    const int ms = config.connectTimeoutMs;
    const std::string reason =
        "no answer within " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
    return {"cannot connect to " + uri + ": " + reason, reason};
}

}  // namespace mqttif
