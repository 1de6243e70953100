// The table of the settings file's keys: defaults, ranges, display and reload rule of each.
#include "data/SettingKeys.h"

#include <map>

#include <fmt/format.h>

namespace orvvpp::data {

namespace {

constexpr int32_t ANY = INT32_MAX;
constexpr int32_t NONE = INT32_MIN;
// Beyond this many threads a process runs into its limits before it gains anything.
constexpr int32_t MAX_WORKERS_LIMIT = 1024;
// More rotated files only slow every rotation down (each one is renamed).
constexpr int32_t MAX_LOG_COUNTS = 100;

constexpr SettingKey text(const char* section, const char* name, const char* value, Shown shown, Apply apply,
                          const char* doc, const char* lookup = nullptr) {
    return {section, name, lookup != nullptr ? lookup : name, KeyType::Text, value, 0, false, 0, 0, shown, apply,
            doc};
}

constexpr SettingKey number(const char* section, const char* name, int32_t value, int32_t min, int32_t max,
                            Shown shown, Apply apply, const char* doc, const char* lookup = nullptr) {
    return {section, name, lookup != nullptr ? lookup : name, KeyType::Number, "", value, false, min, max, shown,
            apply, doc};
}

constexpr SettingKey flag(const char* section, const char* name, bool value, Shown shown, Apply apply,
                          const char* doc) {
    return {section, name, name, KeyType::Flag, "", 0, value, 0, 0, shown, apply, doc};
}

using S = Shown;
using A = Apply;

// A new key is one row here, and one in the man page's and the README's tables.
constexpr SettingKey KEYS[] = {
    text("", "cmd_substrate_code", "/usr/local/bin/substratecode-generator", S::Block, A::Restart,
         "command run at start; its first output line is the substrate code"),
    text("", "cmd_ssid_generater", "/usr/local/orvscripts/generate_hostap_ssid.sh", S::Block, A::Restart,
         "command run at start on a tarolink platform; its first line is the Wi-Fi AP SSID"),
    number("", "execute_wait_interval", 1000, 1, ANY, S::Block, A::Live, "ms between passes of the main loop"),
    text("mqtt", "platform", "tarolink", S::Block, A::Restart, "gateway platform"),
    text("mqtt", "file_group", "/usr/local/etc/zezoro/group", S::Block, A::Restart,
         "file with the line dez_group=NAME"),
    number("hello", "ack_timeout", 60000, 0, ANY, S::Block, A::Restart, "ms; hello repeat period"),
    text("hello", "systemsetting_xml", "/usr/local/etc/velkahome/SettingsXML/SystemSetting.xml", S::Other,
         A::Restart, "the gateway's system settings"),
    number("hello", "setting_wait", 60000, 0, ANY, S::Other, A::Restart, "ms waited once before serving"),
    text("hello", "appver", "-rider", S::Other, A::Restart, "pattern of the package the hello reports"),
    number("exec_param", "num_concurrent_exec", 3, 1, ANY, S::Other, A::Live, "commands started per pass"),
    number("exec_param", "exec_retry_num", 1, 0, ANY, S::Other, A::Live, "attempts per command"),
    number("exec_param", "exec_retry_wait_interval", 3000, 0, ANY, S::Other, A::Live, "us between attempts"),
    flag("exec_param", "wake_on_message", false, S::Other, A::Live, "a server message ends the pass sleep"),
    number("exec_param", "max_workers", 32, 1, MAX_WORKERS_LIMIT, S::Other, A::Live, "commands that run at once"),
    number("exec_param", "max_waiting", 10000, 1, ANY, S::Other, A::Live, "commands received and not started"),
    number("exec_param", "max_waiting_bytes", 16777216, 1024, ANY, S::Other, A::Restart,
           "bytes of the commands received and not started"),
    number("exec_param", "max_command_bytes", 262144, 64, ANY, S::Other, A::Restart, "bytes of one command"),
    number("http_conn", "retry_num", 3, 0, ANY, S::Other, A::Live, "HTTP retries"),
    number("http_conn", "retry_interval", 3000, 0, ANY, S::Other, A::Live, "us between HTTP retries"),
    number("http_conn", "timeout", 60000, 0, ANY, S::Other, A::Live, "ms a whole transfer may take; 0 = no limit"),
    number("http_conn", "connect_timeout", 10000, 0, ANY, S::Other, A::Live,
           "ms to connect; 0 = libcurl's default"),
    text("logger_http", "logger_url", "http://127.0.0.1:8082/", S::Other, A::Live, "the logger service"),
    flag("logger_http", "keep_alive", false, S::Other, A::Live, "posts reuse idle connections"),
    flag("return_param", "countup_number", false, S::Other, A::Live, "reply number = current Unix time"),
    text("log", "log_dir", "/var/local/orvlog", S::Block, A::Live, "folder of the log file"),
    text("log", "log_file", "dez.log", S::Block, A::Live, "name of the log file"),
    number("log", "log_max_bytes", 100000, 1, ANY, S::Block, A::Live, "rotation size in bytes"),
    number("log", "log_counts", 5, 0, MAX_LOG_COUNTS, S::Block, A::Live, "rotated files kept"),
    number("log", "log_level", 2, 0, 6, S::Block, A::Live, "0 trace ... 6 off"),
    number("debug", "output_stdout", 0, NONE, ANY, S::Block, A::Live, "shown at start only"),
    number("debug", "response_with_orgmsg", 0, NONE, ANY, S::Block, A::Live, "shown at start only"),
    text("classcode_param", "pcs", "0x79", S::Other, A::Live, "class code of measurement ids 1..."),
    text("classcode_param", "meter", "0x80", S::Other, A::Live, "class code of measurement ids 3..."),
    text("classcode_param", "battery", "0x7d", S::Other, A::Live, "class code of measurement ids 7..."),
    text("stats", "topic", "", S::Other, A::Live, "topic of the statistics; empty = off", "stats_topic"),
    number("stats", "interval", 60, 1, ANY, S::Other, A::Live, "seconds between statistics", "stats_interval"),
    text("stats", "file", "", S::Other, A::Live, "file of the statistics; empty = off", "stats_file"),
};

}  // namespace

const SettingKey* settingKeys() { return KEYS; }

std::size_t settingKeyCount() { return sizeof KEYS / sizeof KEYS[0]; }

const SettingKey* findSettingKey(std::string_view lookup) {
    static const std::map<std::string_view, const SettingKey*> byLookup = [] {
        std::map<std::string_view, const SettingKey*> map;
        for (const auto& key : KEYS) {
            map.emplace(key.lookup, &key);
        }
        return map;
    }();
    auto it = byLookup.find(lookup);
    return it == byLookup.end() ? nullptr : it->second;
}

std::size_t settingKeyIndex(const SettingKey& key) { return static_cast<std::size_t>(&key - KEYS); }

std::string qualifiedName(const SettingKey& key) {
    return key.section[0] == '\0' ? std::string(key.name) : std::string(key.section) + "." + key.name;
}

std::string defaultText(const SettingKey& key) {
    switch (key.type) {
    case KeyType::Text:
        return key.text;
    case KeyType::Number:
        return std::to_string(key.number);
    case KeyType::Flag:
        break;
    }
    return key.flag ? "true" : "false";
}

std::string rangeText(const SettingKey& key) {
    if (key.type != KeyType::Number || (key.min == NONE && key.max == ANY)) {
        return "";
    }
    return key.max == ANY ? fmt::format("at least {}", key.min) : fmt::format("from {} to {}", key.min, key.max);
}

}  // namespace orvvpp::data
