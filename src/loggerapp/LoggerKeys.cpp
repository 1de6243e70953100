// The keys of logger.conf (any thread, immutable): one row per key, read by the parser, the range check, --check-config, the reload and the documents' test.
#include "loggerapp/LoggerKeys.h"

#include "wire/MessageConstants.h"

namespace orvvpp::loggerapp {

namespace {

// Used as the max of log_max_bytes and stats_interval.
constexpr int32_t ANY = data::RANGE_ANY;
// As the daemon's: more rotated files only slow every rotation down.
constexpr int32_t MAX_LOG_COUNTS = 100;
// 16 * 1024 * 1024 = 16,777,216 bytes, the max of front.max_body_bytes.
constexpr int32_t MAX_BODY_LIMIT = 16 * 1024 * 1024;

// A text row: its number value, min and max are 0 and the flag false. The hook is Read unless one
// is given. `key.row` stores the handle's row so rowsInPlace can compare it with the row's index.
constexpr LoggerKey text(LoggerTextKey key, const char* section, const char* name, const char* value, Apply apply,
                         const char* doc, LoggerHook hook = LoggerHook::Read) {
    return {key.row, section, name, KeyType::Text, value, 0, false, 0, 0, apply, hook, doc, ""};
}

// A number row: its text value is "".
constexpr LoggerKey number(LoggerNumberKey key, const char* section, const char* name, int32_t value, int32_t min,
                           int32_t max, Apply apply, const char* doc, LoggerHook hook = LoggerHook::Read) {
    return {key.row, section, name, KeyType::Number, "", value, false, min, max, apply, hook, doc, ""};
}

using A = Apply;
using H = LoggerHook;
namespace k = lkeys;

// A new key is one row here, a handle in LoggerKeys.h, and one row in the man page's and the
// README's tables.
constexpr LoggerKey KEYS[] = {
    text(k::front_address, "front", "address", "127.0.0.1", A::Restart,
         "IPv4 or IPv6 address to listen on; other than loopback only when set"),
    number(k::front_port, "front", "port", 8082, 0, 65535, A::Restart, "TCP port; 0 picks a free one"),
    text(k::front_path, "front", "path", "/", A::Restart, "the one path that takes requests"),
    number(k::front_max_body_bytes, "front", "max_body_bytes", 65536, 1024, MAX_BODY_LIMIT, A::Live,
           "bytes of one request body; beyond: 413", H::FrontBounds),
    number(k::front_max_connections, "front", "max_connections", 32, 1, 1024, A::Restart,
           "open connections; beyond: 503"),
    number(k::front_max_in_flight, "front", "max_in_flight", 16, 1, 4096, A::Live,
           "requests being answered at once; beyond: 503", H::FrontBounds),
    number(k::front_connection_timeout, "front", "connection_timeout", 30, 1, 3600, A::Restart,
           "seconds an idle connection is kept"),
    text(k::log_dir, "log", "log_dir", "/var/local/orvlog", A::Live, "folder of the log file", H::LogFile),
    text(k::log_file, "log", "log_file", "vpplogger.log", A::Live, "name of the log file", H::LogFile),
    number(k::log_max_bytes, "log", "log_max_bytes", 100000, 1, ANY, A::Live, "rotation size in bytes", H::LogFile),
    number(k::log_counts, "log", "log_counts", 5, 0, MAX_LOG_COUNTS, A::Live, "rotated files kept", H::LogFile),
    number(k::log_level, "log", "log_level", 2, 0, 6, A::Live, "0 trace ... 6 off", H::LogLevel),
    text(k::stats_file, "stats", "file", "", A::Live, "file of the statistics; empty = off", H::Stats),
    number(k::stats_interval, "stats", "interval", 60, 1, ANY, A::Live, "seconds between statistics", H::Stats),
    // The ECHONET Lite service binds and joins at start: its keys take effect at a restart.
    text(k::echonet_interface, "echonet", "interface", "", A::Restart,
         "interface that joins 224.0.23.0; empty = every IPv4 interface that can multicast"),
    number(k::echonet_request_timeout, "echonet", "request_timeout", 3000, 100, 60000, A::Restart,
           "ms to wait for a device's answer"),
    number(k::echonet_retries, "echonet", "retries", 1, 0, 5, A::Restart,
           "further sends of an unanswered read; a write is sent once"),
    number(k::echonet_discovery_interval, "echonet", "discovery_interval", 600, 10, 86400, A::Restart,
           "seconds between discoveries"),
    text(k::echonet_maker_code, "echonet", "maker_code", "0xFFFFFF", A::Restart, "our node's maker code (0x8A)"),
    text(k::modbus_systemsetting_xml, "modbus", "systemsetting_xml", wire::xml::SYSTEM_SETTINGS_PATH,
         A::Restart,
         "system settings file whose logger element names the Modbus channels"),
    number(k::modbus_response_timeout, "modbus", "response_timeout", 1000, 10, 60000, A::Restart,
           "milliseconds to wait for a Modbus device's answer"),
};

// The count of rows, taken from the array so it follows each row added.
constexpr std::size_t COUNT = sizeof KEYS / sizeof KEYS[0];

// Checked at compile time. Every row must sit at the index of its own LoggerRow, every Restart key
// must keep the Read hook, and the count must equal LoggerRow::Count. A row placed second whose
// handle is row 3 fails, and so does a Restart key with H::LogFile.
constexpr bool rowsInPlace() {
    for (std::size_t i = 0; i < COUNT; ++i) {
        if (static_cast<std::size_t>(KEYS[i].row) != i ||
            (KEYS[i].apply == Apply::Restart && KEYS[i].hook != LoggerHook::Read)) {
            return false;
        }
    }
    return COUNT == static_cast<std::size_t>(LoggerRow::Count);
}
// Any mismatch stops the build, so loggerKey can index KEYS directly.
static_assert(rowsInPlace(), "a row of KEYS is out of the order of LoggerRow, or a restart key has a hook");

}  // namespace

// The first of loggerKeyCount() rows; callers pair the two, as checkLoggerConfig does.
const LoggerKey* loggerKeys() { return KEYS; }

std::size_t loggerKeyCount() { return COUNT; }

// Indexes without a check: `row` must be below LoggerRow::Count.
const LoggerKey& loggerKey(LoggerRow row) { return KEYS[static_cast<std::size_t>(row)]; }

}  // namespace orvvpp::loggerapp
