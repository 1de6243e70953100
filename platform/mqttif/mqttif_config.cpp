// Reading and checking the MQTT layer's JSON configuration (any thread; no state).
#include "mqttif_config.h"
#include "mqttif.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include <picojson.h>

namespace mqttif {

namespace {

// Builds a Text row by aggregate initialisation in ConfigKey's field order; the number and flag
// pointers stay null, which is how Config() and configValueText tell the kinds apart, and the row
// has no successor (replacedBy null, scale 1).
ConfigKey text(const char* name, std::string Config::*field, const char* value, bool mayBeEmpty, const char* doc,
               bool derived = false) {
    return {name, KeyKind::Text, field, nullptr, nullptr, value, 0, false, 0, 0, mayBeEmpty, derived, false,
            nullptr, 1, doc};
}

// Builds a Number row; with zeroIsOff, 0 is accepted besides min..max, as keepalive uses for
// "off".
ConfigKey number(const char* name, int Config::*field, int value, int min, int max, const char* doc,
                 bool zeroIsOff = false) {
    return {name, KeyKind::Number, nullptr, field, nullptr, "", value, false, min, max, false, false, zeroIsOff,
            nullptr, 1, doc};
}

ConfigKey flag(const char* name, bool Config::*field, bool value, const char* doc) {
    return {name, KeyKind::Flag, nullptr, nullptr, field, "", 0, value, 0, 0, false, false, false, nullptr, 1, doc};
}

// A key of an older file that a newer one replaced; its value times `scale` is the new key's.
ConfigKey deprecated(ConfigKey key, const char* replacedBy, int scale) {
    // Only replacedBy and scale change, so the row keeps its own range: connect_timeout is still
    // checked against 1..3600 before it is scaled.
    key.replacedBy = replacedBy;
    key.scale = scale;
    return key;
}

// In the order --check-config shows them. A new key is one row here, and one in the man
// page's and the README's tables.
const ConfigKey KEYS[] = {
    {"broker_uri", KeyKind::Brokers, &Config::brokerUri, nullptr, nullptr, "tcp://127.0.0.1:1883", 0, false, 0, 0,
     false, false, false, nullptr, 1, "tcp://HOST[:PORT] or ssl://HOST[:PORT], or an array of them"},
    text("client_id", &Config::clientId, "", false, "stable client id; default vppcmd- + host name", true),
    text("topic_sub", &Config::topicSub, "", false, "command topic; default orvvpp/<client_id>/command", true),
    text("topic_pub", &Config::topicPub, "", false, "result topic; default orvvpp/<client_id>/result", true),
    // Not 2: libmosquitto 2.0.11 queues a QoS 2 message redelivered with DUP twice, and the stale
    // copy can run an old command again.
    number("qos", &Config::qos, 1, 0, 1, "QoS of subscription and results"),
    number("keepalive", &Config::keepalive, 60, 5, 65535, "seconds; 0 (off) or at least 5", true),
    number("connect_timeout_ms", &Config::connectTimeoutMs, 10000, 100, 3600000, "ms for one connection attempt"),
    // Seconds, from before the unit was the settings file's.
    deprecated(number("connect_timeout", &Config::connectTimeoutMs, 10, 1, 3600, "seconds; deprecated"),
               "connect_timeout_ms", 1000),
    text("username", &Config::username, "", true, "broker user"),
    text("password", &Config::password, "", true, "broker password"),
    text("ca_file", &Config::caFile, "", true, "CA to verify the broker; unset: the system's CAs"),
    text("cert_file", &Config::certFile, "", true, "client certificate"),
    text("key_file", &Config::keyFile, "", true, "client key"),
    number("session_expiry", &Config::sessionExpiry, 600, 0, INT_MAX, "seconds the broker keeps the session"),
    number("max_queued", &Config::maxQueued, 1000, 0, 1000000, "results waiting for the broker, connected or not"),
    number("max_queued_bytes", &Config::maxQueuedBytes, 8388608, 1024, INT_MAX,
           "bytes of the results waiting for the broker"),
    number("max_packet_size", &Config::maxPacketSize, 1048576, 1024, 268435455, "largest MQTT packet in bytes"),
    number("reconnect_max", &Config::reconnectMax, 10, 1, 3600, "longest pause between rounds of attempts, s"),
    {"protocol_version", KeyKind::Version, nullptr, nullptr, nullptr, "auto", 0, false, 0, 0, false, false, false,
     nullptr, 1, "auto, 5 or 3.1.1"},
    text("availability_topic", &Config::availabilityTopic, "", true, "topic of the online/offline state; unset: off"),
    text("payload_online", &Config::payloadOnline, "online", true, "the online state"),
    text("payload_offline", &Config::payloadOffline, "offline", true, "the offline state"),
    flag("availability_retain", &Config::availabilityRetain, true, "keep the state on the broker"),
};

// Pairs each ProtocolVersion with its spelling in the file; it is searched by name when parsing
// and by value when showing.
struct VersionName {
    ProtocolVersion version;
    const char* name;
};

const VersionName VERSION_NAMES[] = {
    {ProtocolVersion::automatic, "auto"},
    {ProtocolVersion::v5, "5"},
    {ProtocolVersion::v311, "3.1.1"},
};

// One byte less than the buffer is passed and the buffer starts zeroed, so the name stays
// terminated even if it is cut; a failed call or an empty name gives "localhost".
std::string hostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "localhost";
    }
    return name;
}

// The client id is filled first because both topics embed it: host "gw1" gives "vppcmd-gw1", then
// "orvvpp/vppcmd-gw1/command" and "orvvpp/vppcmd-gw1/result". Only empty fields are filled, so ids
// and topics from the file stay as they are.
void fillDerivedDefaults(Config& config) {
    if (config.clientId.empty()) {
        config.clientId = "vppcmd-" + hostName();
    }
    if (config.topicSub.empty()) {
        config.topicSub = "orvvpp/" + config.clientId + "/command";
    }
    if (config.topicPub.empty()) {
        config.topicPub = "orvvpp/" + config.clientId + "/result";
    }
}

// A value shown in a message is cut here: a line is for reading.
constexpr std::size_t SHOWN_VALUE_BYTES = 64;

// The value appears in its JSON form, so a string keeps its quotes; anything longer than 64 bytes
// is cut and marked with "...".
std::string shownValue(const picojson::value& v) {
    std::string shown = v.serialize();
    return shown.size() > SHOWN_VALUE_BYTES ? shown.substr(0, SHOWN_VALUE_BYTES) + "..." : shown;
}

// Derived keys have "" as their table default, so the note names the host name instead of showing
// "". Text defaults are serialised as JSON, so "online" is shown with its quotes.
std::string shownDefault(const ConfigKey& key) {
    if (key.derived) {
        return "made from the host name";
    }
    switch (key.kind) {
    case KeyKind::Number:
        return std::to_string(key.numberDefault);
    case KeyKind::Flag:
        return key.flagDefault ? "true" : "false";
    default:
        return picojson::value(std::string(key.textDefault)).serialize();
    }
}

// For keepalive this gives "0 (off) or from 5 to 65535", the wording of the example in ConfigNote.
std::string rangeText(const ConfigKey& key) {
    const std::string range = "from " + std::to_string(key.min) + " to " + std::to_string(key.max);
    return key.zeroIsOff ? "0 (off) or " + range : range;
}

// Why `v` cannot be the value of `key`, or nothing; `number` receives a Number's value.
std::string refusal(const ConfigKey& key, const picojson::value& v, int& number) {
    // Brokers and Version rows fall through to an empty answer here; readBrokerUris and
    // readProtocolVersion check them.
    switch (key.kind) {
    case KeyKind::Text:
        if (!v.is<std::string>()) {
            return "must be a string, found " + shownValue(v);
        }
        return !key.mayBeEmpty && v.get<std::string>().empty() ? "must not be empty" : "";
    case KeyKind::Flag:
        return v.is<bool>() ? "" : "must be true or false, found " + shownValue(v);
    case KeyKind::Number: {
        // A value that is not a number becomes NaN, and every comparison with NaN is false, so it
        // is refused. The trunc test refuses 1.5, and the cast happens only after the range check,
        // so the value always fits an int.
        const double d = v.is<double>() ? v.get<double>() : NAN;
        const bool fits = (d >= key.min && d <= key.max) || (key.zeroIsOff && d == 0);
        if (!fits || d != std::trunc(d)) {
            return "must be a whole number " + rangeText(key) + ", found " + shownValue(v);
        }
        number = static_cast<int>(d);
        return "";
    }
    default:
        return "";
    }
}

// A wrong type or a value out of its range keeps the default and is noted, as in the settings
// file: a start then serves instead of failing over and over under its unit.
void readKey(const picojson::object& obj, const ConfigKey& key, Config& config) {
    // An absent key leaves the field as it was, which is the default for a fresh Config.
    auto it = obj.find(key.name);
    if (it == obj.end()) {
        return;
    }
    int number = 0;
    const std::string why = refusal(key, it->second, number);
    if (!why.empty()) {
        // A refused value leaves the field untouched and only adds a note. The note names the
        // table default shown as text.
        config.notes.push_back({key.name, why, shownDefault(key)});
    } else if (key.kind == KeyKind::Text) {
        config.*key.text = it->second.get<std::string>();
    } else if (key.kind == KeyKind::Number) {
        config.*key.number = number;
    } else {
        config.*key.flag = it->second.get<bool>();
    }
}

// A deprecated key: taken, scaled, with a note; ignored with a note when its successor is set.
void readDeprecatedKey(const picojson::object& obj, const ConfigKey& key, Config& config) {
    // Only Number rows are made deprecated here: the value is read and written through key.number.
    auto it = obj.find(key.name);
    if (it == obj.end()) {
        return;
    }
    const std::string successor = std::string("\"") + key.replacedBy + "\"";
    // When the successor is present, the old key is ignored whatever its value, so a valid
    // connect_timeout_ms is never overridden by connect_timeout.
    if (obj.count(key.replacedBy) != 0) {
        config.notes.push_back({key.name, "is deprecated and ignored: " + successor + " is set", ""});
        return;
    }
    int number = 0;
    const std::string why = refusal(key, it->second, number);
    if (!why.empty()) {
        // The value shown is the field's present value; the successor is absent here, so for a
        // fresh Config this is the successor's default (10000).
        config.notes.push_back({key.name, why, std::to_string(config.*key.number)});
        return;
    }
    // connect_timeout 10 gives 10 * 1000 = 10000 ms. The range 1..3600 caps the result at 3600000,
    // the successor's own maximum.
    config.*key.number = number * key.scale;
    config.notes.push_back(
        {key.name, "is deprecated: write " + successor + ": " + std::to_string(config.*key.number) + " instead", ""});
}

// A string, or an array of one or more strings; none of them empty.
bool readBrokerUris(const picojson::object& obj, std::vector<std::string>& uris, std::string& error) {
    // When broker_uri is absent, true is returned and `uris` is left as the caller seeded it.
    // Unlike other keys, a bad broker_uri fails the whole parse rather than adding a note.
    auto it = obj.find("broker_uri");
    if (it == obj.end()) {
        return true;
    }
    std::vector<std::string> found;
    if (it->second.is<std::string>()) {
        found.push_back(it->second.get<std::string>());
    } else if (it->second.is<picojson::array>()) {
        for (const auto& item : it->second.get<picojson::array>()) {
            // A non-string item is replaced by "" so that the empty-string check below refuses the
            // whole array. A number or object as broker_uri leaves `found` empty and is refused
            // too.
            found.push_back(item.is<std::string>() ? item.get<std::string>() : std::string());
        }
    }
    const bool anyEmpty = std::find(found.begin(), found.end(), std::string()) != found.end();
    if (found.empty() || anyEmpty) {
        error = "\"broker_uri\" must be a non-empty string or an array of them";
        return false;
    }
    // `uris` changes only on success.
    uris = found;
    return true;
}

// A non-string value or an unknown name adds a note and keeps the version already set; the note
// shows "auto" as the default used.
void readProtocolVersion(const picojson::object& obj, Config& config) {
    auto it = obj.find("protocol_version");
    if (it == obj.end()) {
        return;
    }
    if (it->second.is<std::string>()) {
        for (const auto& v : VERSION_NAMES) {
            if (it->second.get<std::string>() == v.name) {
                config.protocolVersion = v.version;
                return;
            }
        }
    }
    config.notes.push_back({"protocol_version", "must be \"auto\", \"5\" or \"3.1.1\", found " + shownValue(it->second),
                            "\"auto\""});
}

// Every table row counts, including the deprecated connect_timeout, so an old key is never
// reported as ignored.
bool isKnownKey(const std::string& name) {
    return std::any_of(std::begin(KEYS), std::end(KEYS), [&name](const ConfigKey& key) { return name == key.name; });
}

// Brokers are split first, so config.brokers and the first broker's fields are filled before the
// topics are checked.
bool checkValues(Config& config, const std::vector<std::string>& uris, std::string& error) {
    if (!splitBrokerUris(config, uris, error)) {
        return false;
    }
    // Before any connection: the application takes a topic into MQTTIF_TOPIC_BUFFER_SIZE bytes,
    // and a filter as the command topic could match other gateways' commands or its results.
    using Topic = std::pair<const char*, const std::string&>;
    // The pairs hold references to the Config fields. Both the derived and the file-given topics
    // are checked.
    for (const auto& [key, topic] : {Topic{"topic_sub", config.topicSub}, Topic{"topic_pub", config.topicPub},
                                     Topic{"availability_topic", config.availabilityTopic}}) {
        // The + 1 counts the terminating zero: a topic of MQTTIF_TOPIC_BUFFER_SIZE - 1 bytes
        // passes, one byte more is refused. The availability topic is exempt from the length limit
        // but not from the wildcard check below; when it is empty, it passes both checks.
        if (topic.size() + 1 > MQTTIF_TOPIC_BUFFER_SIZE && std::strcmp(key, "availability_topic") != 0) {
            error = std::string("\"") + key + "\" too long: " + std::to_string(topic.size()) + " bytes, the most is " +
                    std::to_string(MQTTIF_TOPIC_BUFFER_SIZE - 1);
            return false;
        }
        if (topic.find_first_of("+#") != std::string::npos) {
            error = std::string("\"") + key + "\" must not contain the wildcards + or #";
            return false;
        }
    }
    return true;
}

// Reads the keys present; the client id and topics left empty get their derived defaults.
bool readConfigObject(const picojson::object& obj, Config& config, std::string& error) {
    // Seeding with the present brokerUri means that a file without broker_uri keeps the default
    // broker, yet it is still split and checked below.
    std::vector<std::string> uris{config.brokerUri};
    if (!readBrokerUris(obj, uris, error)) {
        return false;
    }
    readProtocolVersion(obj, config);
    // Refused values only add notes; the parse fails only on broker_uri or on a topic error from
    // checkValues.
    for (const auto& key : KEYS) {
        if (key.replacedBy != nullptr) {
            readDeprecatedKey(obj, key, config);
        } else if (key.kind == KeyKind::Text || key.kind == KeyKind::Number || key.kind == KeyKind::Flag) {
            readKey(obj, key, config);
        }
    }
    for (const auto& entry : obj) {
        if (!isKnownKey(entry.first)) {
            config.ignoredKeys.push_back(entry.first);
        }
    }
    // Derived defaults are filled before checkValues, so the topics built from the host name get
    // the same length and wildcard checks as the topics given in the file.
    fillDerivedDefaults(config);
    return checkValues(config, uris, error);
}

// picojson throws for numbers beyond the double range (1e400); such a text is rejected like any
// other text that is not JSON. Text after the one value is rejected too.
std::string parseJsonText(const std::string& text, picojson::value& out) {
    try {
        std::string error;
        // parse returns where the value ended; only whitespace may follow it, so "{} x" is
        // refused. The trailing text is checked only when the parse itself reported no error.
        auto end = picojson::parse(out, text.begin(), text.end(), &error);
        if (error.empty() && text.find_first_not_of(" \t\r\n", static_cast<std::size_t>(end - text.begin())) !=
                                 std::string::npos) {
            error = "unexpected text after the JSON value";
        }
        return error;
    } catch (const std::exception& e) {
        return std::string("cannot parse JSON: ") + e.what();
    }
}

}  // namespace

// Deprecated rows are skipped because they share a field with their successor: connect_timeout's
// 10 would otherwise overwrite the 10000 of connect_timeout_ms.
Config::Config() {
    for (const auto& key : KEYS) {
        if (key.replacedBy != nullptr) {
            continue;
        } else if (key.text != nullptr) {
            this->*key.text = key.textDefault;
        } else if (key.number != nullptr) {
            this->*key.number = key.numberDefault;
        } else if (key.flag != nullptr) {
            this->*key.flag = key.flagDefault;
        } else if (key.kind == KeyKind::Version) {
            for (const auto& v : VERSION_NAMES) {
                if (std::strcmp(v.name, key.textDefault) == 0) {
                    protocolVersion = v.version;
                }
            }
        }
    }
    // Only the first broker's host and port are set; brokers stays empty until splitBrokerUris
    // runs. If the default broker URI did not split, brokerPort would stay 0.
    BrokerAddress first;
    std::string unused;
    if (splitBrokerUri(brokerUri, first, unused)) {
        brokerHost = first.host;
        brokerPort = first.port;
    }
}

const ConfigKey* configKeys() { return KEYS; }

std::size_t configKeyCount() { return std::size(KEYS); }

// A Text key falls out of the switch to reach the password test. broker_uri shows the whole list
// rather than only the first broker.
std::string configValueText(const Config& config, const ConfigKey& key) {
    switch (key.kind) {
    case KeyKind::Brokers:
        return brokerList(config);
    case KeyKind::Version:
        return protocolVersionName(config.protocolVersion);
    case KeyKind::Number:
        return std::to_string(config.*key.number);
    case KeyKind::Flag:
        return config.*key.flag ? "true" : "false";
    case KeyKind::Text:
        break;
    }
    // A password is never shown, only whether there is one.
    if (key.text == &Config::password) {
        return config.password.empty() ? "" : "(set)";
    }
    return config.*key.text;
}

// A value missing from the table is shown as "auto".
const char* protocolVersionName(ProtocolVersion version) {
    for (const auto& v : VERSION_NAMES) {
        if (v.version == version) {
            return v.name;
        }
    }
    return "auto";
}

// Each failure gets the same "configuration file PATH" prefix; `why` is reused as the error text
// of readConfigObject.
bool parseConfig(const std::string& jsonText, const std::string& pathForMessages, Config& config,
                 std::string& error) {
    picojson::value value;
    std::string why = parseJsonText(jsonText, value);
    if (!why.empty()) {
        error = "configuration file " + pathForMessages + " is not valid JSON: " + why;
        return false;
    }
    if (!value.is<picojson::object>()) {
        error = "configuration file " + pathForMessages + " must hold one JSON object";
        return false;
    }
    if (!readConfigObject(value.get<picojson::object>(), config, why)) {
        error = "configuration file " + pathForMessages + ": " + why;
        return false;
    }
    return true;
}

// A read error is returned as it stands.
bool configFromFile(const ConfigFile& file, Config& config, std::string& error) {
    if (!file.error.empty()) {
        error = file.error;
        return false;
    }
    // A file that is absent where it may be still gets the derived defaults and the same checks as
    // a parsed one. The default broker is its single URI, so config.brokers is filled either way.
    if (!file.present) {
        fillDerivedDefaults(config);
        return checkValues(config, {config.brokerUri}, error);
    }
    return parseConfig(file.text, file.path, config, error);
}

}  // namespace mqttif
