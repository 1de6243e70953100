// The table of the settings file's keys (any thread, immutable): defaults, ranges, display,
// reload rule and apply hook of each.
#include "data/SettingKeys.h"

#include "wire/MessageConstants.h"


namespace orvvpp::data {

namespace {

// Short aliases for the range markers declared with the keys, used as a row's minimum or maximum
// so the rows stay on few lines.
constexpr int32_t ANY = RANGE_ANY;
constexpr int32_t NONE = RANGE_NONE;
// Beyond this many threads a process runs into its limits before it gains anything.
constexpr int32_t MAX_WORKERS_LIMIT = 1024;
// More rotated files only slow every rotation down (each one is renamed).
constexpr int32_t MAX_LOG_COUNTS = 100;

// Builds a text row; being constexpr, it lets the whole KEYS table and the check below be
// evaluated at compile time. The three builders place their arguments in the same positions, which
// must match the member order of SettingKey; a text row's number, flag and range are zero. The
// hook defaults to Read, the only hook a restart row may carry, and `choices` stays empty unless a
// row lists its allowed values, as store sync does with "full|normal".
constexpr SettingKey text(TextKey key, const char* section, const char* name, const char* value, Shown shown,
                          Apply apply, const char* doc, Hook hook = Hook::Read, const char* choices = "") {
    return {key.row, section, name, KeyType::Text, value, 0, false, 0, 0, shown, apply, hook, doc, choices};
}

// Builds a number row with its default and its accepted range min..max; its text is empty and its
// flag false, values that setDefaults still stores into the row's slot.
constexpr SettingKey number(NumberKey key, const char* section, const char* name, int32_t value, int32_t min,
                            int32_t max, Shown shown, Apply apply, const char* doc, Hook hook = Hook::Read) {
    return {key.row, section, name, KeyType::Number, "", value, false, min, max, shown, apply, hook, doc, ""};
}

// Builds a flag row: no range, and a number default of zero.
constexpr SettingKey flag(FlagKey key, const char* section, const char* name, bool value, Shown shown, Apply apply,
                          const char* doc, Hook hook = Hook::Read) {
    return {key.row, section, name, KeyType::Flag, "", 0, value, 0, 0, shown, apply, hook, doc, ""};
}

using S = Shown;
using A = Apply;
using H = Hook;
namespace k = keys;

// A new key is one row here, a handle in SettingKeys.h, and one row in the man page's and the
// README's tables.
constexpr SettingKey KEYS[] = {
    text(k::cmd_substrate_code, "", "cmd_substrate_code", "/usr/local/bin/substratecode-generator", S::Block,
         A::Restart, "command run at start; its first output line is the substrate code"),
    text(k::cmd_ssid_generater, "", "cmd_ssid_generater", "/usr/local/orvscripts/generate_hostap_ssid.sh", S::Block,
         A::Restart, "command run at start on a tarolink platform; its first line is the Wi-Fi AP SSID"),
    number(k::execute_wait_interval, "", "execute_wait_interval", 1000, 1, ANY, S::Block, A::Live,
           "ms between passes of the main loop", H::PassInterval),
    text(k::platform, "mqtt", "platform", "tarolink", S::Block, A::Restart, "gateway platform"),
    text(k::file_group, "mqtt", "file_group", "/usr/local/etc/zezoro/group", S::Block, A::Restart,
         "file with the line dez_group=NAME"),
    number(k::ack_timeout, "hello", "ack_timeout", 60000, 0, ANY, S::Block, A::Restart, "ms; hello repeat period"),
    text(k::systemsetting_xml, "hello", "systemsetting_xml", wire::xml::SYSTEM_SETTINGS_PATH,
         S::Other, A::Restart, "the gateway's system settings"),
    number(k::setting_wait, "hello", "setting_wait", 60000, 0, ANY, S::Other, A::Restart,
           "ms waited once before serving"),
    text(k::appver, "hello", "appver", "-rider", S::Other, A::Restart, "pattern of the package the hello reports"),
    number(k::num_concurrent_exec, "exec_param", "num_concurrent_exec", 3, 1, ANY, S::Other, A::Live,
           "commands started per pass"),
    number(k::exec_retry_num, "exec_param", "exec_retry_num", 1, 0, ANY, S::Other, A::Live, "attempts per command"),
    number(k::exec_retry_wait_interval, "exec_param", "exec_retry_wait_interval", 3000, 0, ANY, S::Other, A::Live,
           "us between attempts"),
    flag(k::wake_on_message, "exec_param", "wake_on_message", false, S::Other, A::Live,
         "a server message ends the pass sleep", H::WakeOnMessage),
    number(k::max_workers, "exec_param", "max_workers", 32, 1, MAX_WORKERS_LIMIT, S::Other, A::Live,
           "commands that run at once", H::MaxWorkers),
    number(k::max_waiting, "exec_param", "max_waiting", 10000, 1, ANY, S::Other, A::Live,
           "commands received and not started", H::MaxWaiting),
    number(k::max_waiting_bytes, "exec_param", "max_waiting_bytes", 16777216, 1024, ANY, S::Other, A::Restart,
           "bytes of the commands received and not started"),
    number(k::max_command_bytes, "exec_param", "max_command_bytes", 262144, 64, ANY, S::Other, A::Restart,
           "bytes of one command"),
    number(k::retry_num, "http_conn", "retry_num", 3, 0, ANY, S::Other, A::Live, "HTTP retries"),
    number(k::retry_interval, "http_conn", "retry_interval", 3000, 0, ANY, S::Other, A::Live,
           "us between HTTP retries"),
    number(k::timeout, "http_conn", "timeout", 60000, 0, ANY, S::Other, A::Live,
           "ms a whole transfer may take; 0 = no limit"),
    number(k::connect_timeout, "http_conn", "connect_timeout", 10000, 0, ANY, S::Other, A::Live,
           "ms to connect; 0 = libcurl's default"),
    text(k::logger_url, "logger_http", "logger_url", "http://127.0.0.1:8082/", S::Other, A::Live,
         "the logger service"),
    flag(k::keep_alive, "logger_http", "keep_alive", false, S::Other, A::Live, "posts reuse idle connections"),
    flag(k::countup_number, "return_param", "countup_number", false, S::Other, A::Live,
         "reply number = current Unix time"),
    text(k::log_dir, "log", "log_dir", "/var/local/orvlog", S::Block, A::Live, "folder of the log file", H::LogFile),
    text(k::log_file, "log", "log_file", "dez.log", S::Block, A::Live, "name of the log file", H::LogFile),
    number(k::log_max_bytes, "log", "log_max_bytes", 100000, 1, ANY, S::Block, A::Live, "rotation size in bytes",
           H::LogFile),
    number(k::log_counts, "log", "log_counts", 5, 0, MAX_LOG_COUNTS, S::Block, A::Live, "rotated files kept",
           H::LogFile),
    number(k::log_level, "log", "log_level", 2, 0, 6, S::Block, A::Live, "0 trace ... 6 off", H::LogLevel),
    number(k::output_stdout, "debug", "output_stdout", 0, NONE, ANY, S::Block, A::Live, "shown at start only"),
    number(k::response_with_orgmsg, "debug", "response_with_orgmsg", 0, NONE, ANY, S::Block, A::Live,
           "shown at start only"),
    text(k::pcs, "classcode_param", "pcs", "0x79", S::Other, A::Live, "class code of measurement ids 1..."),
    text(k::meter, "classcode_param", "meter", "0x80", S::Other, A::Live, "class code of measurement ids 3..."),
    text(k::battery, "classcode_param", "battery", "0x7d", S::Other, A::Live, "class code of measurement ids 7..."),
    text(k::stats_topic, "stats", "topic", "", S::Other, A::Live, "topic of the statistics; empty = off", H::Stats),
    number(k::stats_interval, "stats", "interval", 60, 1, ANY, S::Other, A::Live, "seconds between statistics",
           H::Stats),
    text(k::stats_file, "stats", "file", "", S::Other, A::Live, "file of the statistics; empty = off", H::Stats),
    text(k::store_path, "store", "path", "", S::Other, A::Restart,
         "file (SQLite) keeping results and running commands across a restart; empty = memory only"),
    text(k::store_sync, "store", "sync", "full", S::Other, A::Restart,
         "full: each commit synced; normal: results synced in groups, at most every 10 ms; both survive a power cut", H::Read, "full|normal"),
    number(k::store_max_bytes, "store", "max_bytes", 67108864, 1048576, ANY, S::Other, A::Restart,
           "bytes of the store's file and journal; the oldest results give way beyond"),
};

// The row count comes from the array itself, so adding a row needs no separate count; rowsInPlace
// still demands that it equal Row::Count.
constexpr std::size_t COUNT = sizeof KEYS / sizeof KEYS[0];

// The handles index the table: every row stands at its handle's place, and a restart key has
// nothing to run.
constexpr bool rowsInPlace() {
    for (std::size_t i = 0; i < COUNT; ++i) {
        // Each row's handle must equal its index, so settingKey and the settings' slot array can
        // index directly: swapping the max_workers and max_waiting rows would put the handle of
        // row 14 at index 13 and fail. A restart row must keep Hook::Read, because applyLive puts
        // such keys in `restart` and ApplyHooks::run only looks at `applied`, so any other hook on
        // it would never run.
        if (static_cast<std::size_t>(KEYS[i].row) != i || (KEYS[i].apply == Apply::Restart && KEYS[i].hook != Hook::Read)) {
            return false;
        }
    }
    // Equal counts mean that every handle below Row::Count has its row, none missing at the end of
    // the table.
    return COUNT == static_cast<std::size_t>(Row::Count);
}
// Checked by the compiler, so a misplaced row or a hooked restart key stops the build instead of
// reading the wrong setting at run time.
static_assert(rowsInPlace(), "a row of KEYS is out of the order of Row, or a restart key has a hook");

}  // namespace

// The table has static storage, so this pointer and every SettingKey pointer that ReloadChanges
// keeps stay valid for the whole program.
const SettingKey* settingKeys() { return KEYS; }

// The settings size their slot array with this count and bound every loop over the rows by it.
std::size_t settingKeyCount() { return COUNT; }

// Indexes directly, which rowsInPlace makes correct for every row before Row::Count.
const SettingKey& settingKey(Row row) { return KEYS[static_cast<std::size_t>(row)]; }

// These wrappers pass a row of this table unchanged to the matching rules function.
std::string qualifiedName(const SettingKey& key) { return rules::qualifiedName(key); }

std::string defaultText(const SettingKey& key) { return rules::defaultText(key); }

std::string rangeText(const SettingKey& key) { return rules::rangeText(key); }

std::string shownDefault(const SettingKey& key) { return rules::shownDefault(key); }

std::string valueRefusal(const SettingKey& key, const picojson::value& v, int32_t& number) {
    // `number` is passed by reference straight through to rules::valueRefusal, untouched by this
    // wrapper.
    return rules::valueRefusal(key, v, number);
}

}  // namespace orvvpp::data
