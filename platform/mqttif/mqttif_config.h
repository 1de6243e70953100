// The MQTT layer's JSON configuration (any thread; the table is immutable): its keys, their
// defaults and ranges, and the file look-up.
#pragma once

#include <string>
#include <vector>

namespace mqttif {

// Which MQTT version the layer speaks. Automatic tries 5 first and keeps to 3.1.1 with a broker
// that shows it knows only that.
enum class ProtocolVersion { automatic, v5, v311 };

// One broker of the list, taken apart.
struct BrokerAddress {
    std::string uri;
    std::string host;
    int port = 0;
};

// A value of the file that was not taken, or a deprecated key that was.
struct ConfigNote {
    std::string key;
    std::string reason;       // "must be 0 (off) or from 5 to 65535, found 3"
    std::string defaultUsed;  // as written in the file; empty for a deprecated key that was taken
};

// Everything the layer reads from its configuration file. A new Config holds the defaults of
// the key table (configKeys); client id and topics left empty in the file get defaults derived
// from the host name.
struct Config {
    Config();

    // The first broker of the list (the only one unless broker_uri is an array).
    std::string brokerUri;
    std::string clientId;  // default "vppcmd-" + host name
    std::string topicSub;  // default "orvvpp/<client id>/command"
    std::string topicPub;  // default "orvvpp/<client id>/result"
    int qos;
    int keepalive;
    // Milliseconds for one connection attempt, as in the settings file.
    int connectTimeoutMs;
    std::string username;
    std::string password;
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    // Seconds the broker keeps the session across reconnects; 0: a clean session every time.
    int sessionExpiry;
    // Results waiting for the broker, connected or not; 0: dataSend fails while disconnected.
    int maxQueued;
    // Bytes of the results waiting for the broker, connected or not.
    int maxQueuedBytes;
    // Largest MQTT packet taken or sent, in bytes.
    int maxPacketSize;
    // Longest pause between two rounds of connection attempts, in seconds.
    int reconnectMax;
    ProtocolVersion protocolVersion = ProtocolVersion::automatic;

    // Availability: a retained online message after each connect and a last will of offline.
    std::string availabilityTopic;  // empty: off
    std::string payloadOnline;
    std::string payloadOffline;
    bool availabilityRetain;

    // Every broker of broker_uri, in the order given; all tcp:// or all ssl://.
    std::vector<BrokerAddress> brokers;
    // Taken apart from brokerUri.
    std::string brokerHost;
    int brokerPort = 0;

    // Keys of the file that mean nothing here; the caller decides how to report them.
    std::vector<std::string> ignoredKeys;
    // Values of the file that were not taken (the default is used instead) and deprecated keys
    // that were; the layer warns, --check-config calls a refused value an error.
    std::vector<ConfigNote> notes;
};

// How a key's value is written in the file.
enum class KeyKind {
    Text,     // a string (mayBeEmpty says whether "" is allowed)
    Number,   // a whole number from min to max
    Flag,     // true or false
    Brokers,  // broker_uri: a string or an array of them
    Version,  // protocol_version: "auto", "5" or "3.1.1"
};

// One row per key of the file: the parser, the check's display, the defaults and the
// documents' test read them.
struct ConfigKey {
    const char* name;
    KeyKind kind;
    std::string Config::*text;  // Text, Brokers (the first broker)
    int Config::*number;        // Number
    bool Config::*flag;         // Flag
    const char* textDefault;    // Text, Brokers, Version; "" with `derived`: made from the host name
    int numberDefault;
    bool flagDefault;
    int min;
    int max;
    bool mayBeEmpty;
    bool derived;
    bool zeroIsOff;  // Number: 0 is taken besides min..max
    // A deprecated key: its value times `scale` fills the field of the key `replacedBy`, which
    // wins when both are set. Not shown, not in the documents' tables.
    const char* replacedBy;
    int scale;
    const char* doc;
};
const ConfigKey* configKeys();
std::size_t configKeyCount();
// The value of `key` in `config` as --check-config shows it (a password as "(set)").
std::string configValueText(const Config& config, const ConfigKey& key);

// Where the layer looks for its configuration when no path was set.
constexpr const char* DEFAULT_CONFIG_PATH = "/usr/local/etc/orvvpp/mqttif.conf";
constexpr const char* CONFIG_ENV = "MQTTIF_CONF";

// The file to read: `chosen` when not empty, else $MQTTIF_CONF when set, else
// DEFAULT_CONFIG_PATH. `explicitPath` is false only for the default, which may be absent.
std::string configPath(const std::string& chosen, bool& explicitPath);

// Parses one configuration text into `config` (which should start as a default Config). Reads
// no file and keeps no state, so it may be called on any text. On failure returns false with a
// one-line `error` naming `pathForMessages`; `config` is then unspecified.
bool parseConfig(const std::string& jsonText, const std::string& pathForMessages, Config& config,
                 std::string& error);

// One read of the configuration file, so that what a reload checks is what it applies.
struct ConfigFile {
    std::string path;
    bool present = false;  // false: absent at the default place, the defaults apply
    std::string text;
    std::string error;  // why it cannot be read; empty when read or absent where it may be
};
// Reads the file configPath(chosen) names; the default file may be absent when
// `defaultMayBeAbsent`.
ConfigFile readConfigFile(const std::string& chosen, bool defaultMayBeAbsent);
// The same for a path already looked up.
ConfigFile readConfigFileAt(const std::string& path, bool mayBeAbsent);
// The configuration of a file read by readConfigFile, as loadConfig gives it.
bool configFromFile(const ConfigFile& file, Config& config, std::string& error);

// Reads and parses the file at `path`. When `mayBeAbsent` and the file does not exist, the
// defaults are used. On failure returns false with a one-line `error`.
bool loadConfig(const std::string& path, bool mayBeAbsent, Config& config, std::string& error);

// The first of the TLS files named (ca_file, cert_file, key_file) that cannot be opened for
// reading, as "KEY PATH: reason"; empty when every named one can. Lets a start name the file
// before any connect, where the TLS library would only say its arguments are invalid.
std::string unreadableTlsFile(const Config& config);

// "tcp://host[:port]" or "ssl://host[:port]" taken apart; false with `error` for anything else.
bool splitBrokerUri(const std::string& uri, BrokerAddress& broker, std::string& error);
// Fills config.brokers and the first broker's fields from `uris` (at least one); all tcp:// or
// all ssl://.
bool splitBrokerUris(Config& config, const std::vector<std::string>& uris, std::string& error);

// True for broker addresses that need TLS (ssl://).
bool usesTls(const std::string& brokerUri);

// The value of protocol_version as written in the file: "auto", "5" or "3.1.1".
const char* protocolVersionName(ProtocolVersion version);

// The broker list as one line, the URIs separated by ", ".
std::string brokerList(const Config& config);

}  // namespace mqttif
