// Broker addresses of the MQTT layer's configuration: tcp:// and ssl:// URIs taken apart.
#include "mqttif_config.h"

#include <cstring>
#include <string>
#include <vector>

namespace mqttif {

namespace {

constexpr const char* PLAIN_SCHEME = "tcp://";
constexpr const char* TLS_SCHEME = "ssl://";
constexpr int PLAIN_PORT = 1883;
constexpr int TLS_PORT = 8883;

// Passing position 0 to rfind only finds a match that starts at index 0, so this tests the prefix
// without scanning the rest of the text.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// "tcp://host[:port]" or "ssl://host[:port]"; an IPv6 address goes in brackets.
bool splitBrokerUri(const std::string& uri, BrokerAddress& broker, std::string& error) {
    const bool tls = startsWith(uri, TLS_SCHEME);
    if (!tls && !startsWith(uri, PLAIN_SCHEME)) {
        error = "\"broker_uri\" must begin with tcp:// or ssl://";
        return false;
    }
    std::string rest = uri.substr(std::strlen(PLAIN_SCHEME));
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    std::string host = rest;
    std::string port;
    const std::size_t close = rest.rfind(']');
    const std::size_t colon = rest.rfind(':');
    // A bracketed host is whatever lies between [ and the last ]. After the ], only nothing or a
    // colon and a port may follow, so "[::1]x" is refused.
    if (!rest.empty() && rest[0] == '[') {
        if (close == std::string::npos || (close + 1 < rest.size() && rest[close + 1] != ':')) {
            error = "\"broker_uri\" has an unclosed [ in its host";
            return false;
        }
        host = rest.substr(1, close - 1);
        port = close + 1 < rest.size() ? rest.substr(close + 2) : "";
    } else if (colon != std::string::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    int number = tls ? TLS_PORT : PLAIN_PORT;
    // A trailing colon with no digits, as in "h:", also gets here; the port is empty, the value
    // stays 0, and the range check refuses it.
    if (!port.empty() || colon == rest.size() - 1) {
        number = 0;
        for (char c : port) {
            // Any non-digit, or a digit after the value already passed 65535, sets 65536, and that
            // value sticks: "80a" runs 8, 80, 65536. Both that and "70000" fail the range check.
            number = (c >= '0' && c <= '9' && number <= 65535) ? number * 10 + (c - '0') : 65536;
        }
    }
    if (host.empty() || host.find_first_of("/@ ") != std::string::npos || number < 1 || number > 65535) {
        error = "\"broker_uri\" must be tcp://HOST[:PORT] or ssl://HOST[:PORT] with a port from 1 to 65535";
        return false;
    }
    broker.uri = uri;
    broker.host = host;
    broker.port = number;
    return true;
}

// Every broker of the list; one client serves them all, so TLS is on for all of them or none.
bool splitBrokerUris(Config& config, const std::vector<std::string>& uris, std::string& error) {
    config.brokers.clear();
    for (const auto& uri : uris) {
        BrokerAddress broker;
        if (!splitBrokerUri(uri, broker, error)) {
            return false;
        }
        // Each URI is compared with the first one, so one mismatched scheme fails the whole list,
        // with the earlier brokers already pushed.
        if (usesTls(uri) != usesTls(uris.front())) {
            error = "\"broker_uri\" must list only tcp:// or only ssl:// brokers";
            return false;
        }
        config.brokers.push_back(broker);
    }
    // front() needs at least one URI; both callers always pass at least one.
    config.brokerUri = config.brokers.front().uri;
    config.brokerHost = config.brokers.front().host;
    config.brokerPort = config.brokers.front().port;
    return true;
}

bool usesTls(const std::string& brokerUri) { return startsWith(brokerUri, TLS_SCHEME); }

std::string brokerList(const Config& config) {
    std::string list;
    for (const auto& broker : config.brokers) {
        list += (list.empty() ? "" : ", ") + broker.uri;
    }
    // A Config whose brokers were never split, such as a fresh one, still shows its single
    // brokerUri.
    return list.empty() ? config.brokerUri : list;
}

}  // namespace mqttif
