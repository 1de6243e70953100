// One connection attempt's view of a libmosquitto client, its TLS context and the steps of a
// connect; used by one thread at a time (the network thread, or setup's self-test and purge).
#pragma once

#include "mqttif_config.h"

#include <mosquitto.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mqttif {

// mqttif_link.cpp

// What the callbacks saw during one connection; reset at each attempt.
struct Events {
    int connack = -1;  // CONNACK reason code, -1 before it came
    bool sessionPresent = false;
    bool subscribed = false;
    std::string subscribeError;  // set when the SUBSCRIBE could not be sent or was refused
    bool disconnected = false;
    int disconnectRc = MOSQ_ERR_SUCCESS;
    int disconnectErrno = 0;
};

// A client and what its current connection has shown. Used by one thread only.
struct Link {
    mosquitto* client = nullptr;
    bool tls = false;
    // The client's TLS context, owned by the client (configureClient hands it over). The client
    // connects to a numeric address; the context checks the certificate against `tlsPeer`.
    SSL_CTX* tlsContext = nullptr;
    std::string tlsPeer;   // the broker's name as configured
    std::string tlsError;  // why the last handshake failed, as OpenSSL tells it
    std::string resolveError;  // why the broker's name gave no address
    bool v311 = false;
    Events ev;
    bool sawWantWrite = false;
    bool connectWritten = false;  // the CONNECT left for the broker

    void reset(bool useV311) {
        v311 = useV311;
        ev = Events{};
        tlsError.clear();
        resolveError.clear();
        sawWantWrite = false;
        connectWritten = false;
    }
    bool awaitingConnack() const { return ev.connack < 0 && !ev.disconnected; }
};

// Why an attempt failed: the stderr line and the short reason for the status.
struct Failure {
    std::string line;
    std::string reason;
};

inline bool persistentSession(const Config& config) { return config.sessionExpiry > 0; }
// TLS, credentials and socket options of every client; the version is chosen per connect.
int configureClient(Link& link, const Config& config);

// ---------------------------------------------------------------------------------------------
// The client's TLS context (mqttif_tls.cpp)

// A new TLS context from the CA, certificate and key of `config`, checking the broker for `link`;
// nullptr with OpenSSL's reason in `error`.
SSL_CTX* makeTlsContext(Link& link, const Config& config, std::string& error);
// The client's own TLS context from the CA, certificate and key of `config`; used from the next
// connect on.
int setTlsContext(Link& link, const Config& config);
// What the files of `config` hold now, put into the client's context; from the next connect on.
int renewTlsContext(Link& link, const Config& config);
// The name (or address) the broker's certificate must show at the next handshake.
void setTlsPeer(Link& link, const std::string& host);
// True when the TLS files of `config` make a context; else false with the reason.
bool tryTlsFiles(const Config& config, std::string& error);

// What the TLS files named in a configuration held when read: a digest per file, so that a
// renewal written over the same path is noticed. Empty for a file not named, and all empty for
// tcp:// brokers.
struct TlsContent {
    std::string ca;
    std::string cert;
    std::string key;
    bool operator==(const TlsContent& o) const { return ca == o.ca && cert == o.cert && key == o.key; }
    bool operator!=(const TlsContent& o) const { return !(*this == o); }
};
TlsContent readTlsContent(const Config& config);
// The keys (ca_file, cert_file, key_file) whose file content differs.
std::vector<std::string> changedTlsFiles(const TlsContent& before, const TlsContent& now);
mosquitto_property* sessionExpiryProperty(std::uint32_t seconds);
// Chooses the MQTT version of the next connect and the CONNECT properties that go with it.
int selectProtocol(mosquitto* client, bool v311, std::uint32_t sessionExpiry, int keepalive,
                   std::uint32_t maxPacketSize);
const char* versionName(bool v311);
// Records an ending the library returned without its disconnect callback.
void noteEnding(Link& link, int rc);
void writeIfWanted(Link& link);
// Lets the library read and write what poll found the socket ready for.
void serviceSocket(Link& link, short revents);
// Ends the connection at once, whatever stage it is in.
void dropSocket(Link& link);
std::string disconnectText(const Events& ev);
// True when a broker showed that it takes only MQTT 3.1.1.
bool refusesV5(const Link& link);
Failure judgeFailure(const Link& link, const std::string& uri, const Config& config);

}  // namespace mqttif
