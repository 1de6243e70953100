// Reading and checking the MQTT layer's JSON configuration.
#include "mqttif_config.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>

#include <picojson.h>

namespace mqttif {

namespace {

struct StringKey {
    const char* name;
    std::string Config::*field;
    bool mayBeEmpty;
};

struct NumberKey {
    const char* name;
    int Config::*field;
    int min;
    int max;
};

const StringKey STRING_KEYS[] = {
    {"broker_uri", &Config::brokerUri, false}, {"client_id", &Config::clientId, false},
    {"topic_sub", &Config::topicSub, false},   {"topic_pub", &Config::topicPub, false},
    {"username", &Config::username, true},     {"password", &Config::password, true},
    {"ca_file", &Config::caFile, true},        {"cert_file", &Config::certFile, true},
    {"key_file", &Config::keyFile, true},
};

const NumberKey NUMBER_KEYS[] = {
    {"qos", &Config::qos, 0, 2},
    {"keepalive", &Config::keepalive, 0, 65535},
    {"connect_timeout", &Config::connectTimeout, 1, 3600},
};

const char* const PLAIN_SCHEMES[] = {"tcp://", "ws://"};
const char* const TLS_SCHEMES[] = {"ssl://", "wss://"};

bool startsWithAny(const std::string& text, const char* const* prefixes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (text.rfind(prefixes[i], 0) == 0) {
            return true;
        }
    }
    return false;
}

std::string hostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "localhost";
    }
    return name;
}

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

bool readStringKey(const picojson::object& obj, const StringKey& key, Config& config, std::string& error) {
    auto it = obj.find(key.name);
    if (it == obj.end()) {
        return true;
    }
    if (!it->second.is<std::string>() || (!key.mayBeEmpty && it->second.get<std::string>().empty())) {
        error = std::string("\"") + key.name + "\" must be " + (key.mayBeEmpty ? "a string" : "a non-empty string");
        return false;
    }
    config.*key.field = it->second.get<std::string>();
    return true;
}

bool readNumberKey(const picojson::object& obj, const NumberKey& key, Config& config, std::string& error) {
    auto it = obj.find(key.name);
    if (it == obj.end()) {
        return true;
    }
    const double d = it->second.is<double>() ? it->second.get<double>() : NAN;
    if (!(d >= key.min && d <= key.max) || d != std::trunc(d)) {
        error = std::string("\"") + key.name + "\" must be a whole number from " + std::to_string(key.min) +
                " to " + std::to_string(key.max);
        return false;
    }
    config.*key.field = static_cast<int>(d);
    return true;
}

bool isKnownKey(const std::string& name) {
    for (const auto& key : STRING_KEYS) {
        if (name == key.name) {
            return true;
        }
    }
    for (const auto& key : NUMBER_KEYS) {
        if (name == key.name) {
            return true;
        }
    }
    return false;
}

bool checkValues(const Config& config, std::string& error) {
    if (!startsWithAny(config.brokerUri, PLAIN_SCHEMES, std::size(PLAIN_SCHEMES)) && !usesTls(config.brokerUri)) {
        error = "\"broker_uri\" must begin with tcp://, ssl://, ws:// or wss://";
        return false;
    }
    if (config.topicPub.find_first_of("+#") != std::string::npos) {
        error = "\"topic_pub\" must not contain the wildcards + or #";
        return false;
    }
    return true;
}

// Reads the keys present; the client id and topics left empty get their derived defaults.
bool readConfigObject(const picojson::object& obj, Config& config, std::string& error) {
    for (const auto& key : STRING_KEYS) {
        if (!readStringKey(obj, key, config, error)) {
            return false;
        }
    }
    for (const auto& key : NUMBER_KEYS) {
        if (!readNumberKey(obj, key, config, error)) {
            return false;
        }
    }
    for (const auto& entry : obj) {
        if (!isKnownKey(entry.first)) {
            config.ignoredKeys.push_back(entry.first);
        }
    }
    fillDerivedDefaults(config);
    return checkValues(config, error);
}

// picojson throws for numbers beyond the double range (1e400); such a text is rejected like any
// other text that is not JSON. Text after the one value is rejected too.
std::string parseJsonText(const std::string& text, picojson::value& out) {
    try {
        std::string error;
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

// Returns 0, or the errno value of the failed open or read.
int readWholeFile(const std::string& path, std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return errno;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
    }
    const int error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    return error;
}

}  // namespace

bool usesTls(const std::string& brokerUri) {
    return startsWithAny(brokerUri, TLS_SCHEMES, std::size(TLS_SCHEMES));
}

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

bool loadConfig(const std::string& path, bool mayBeAbsent, Config& config, std::string& error) {
    std::string text;
    const int readError = readWholeFile(path, text);
    if (readError == ENOENT && mayBeAbsent) {
        fillDerivedDefaults(config);
        return true;
    }
    if (readError != 0) {
        error = "cannot read configuration file " + path + ": " + std::strerror(readError);
        return false;
    }
    return parseConfig(text, path, config, error);
}

}  // namespace mqttif
