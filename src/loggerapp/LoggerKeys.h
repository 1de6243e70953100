// The keys of logger.conf (any thread, immutable): one row per key, read by the parser, the range check, --check-config, the reload and the documents' test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "data/SettingRules.h"

namespace orvvpp::loggerapp {

using data::Apply;
using data::KeyType;

// What a reload runs after it took a changed live value; `Read` keys need nothing.
enum class LoggerHook { Read, FrontBounds, LogFile, LogLevel, Stats, Count };

// The rows by position, in the table's order.
enum class LoggerRow : std::uint8_t {
    front_address, front_port, front_path, front_max_body_bytes, front_max_connections, front_max_in_flight,
    front_connection_timeout,
    log_dir, log_file, log_max_bytes, log_counts, log_level,
    stats_file, stats_interval,
    Count
};

// A typed handle of one row (LoggerSettings::text, number and flag take only their own type).
template <KeyType T>
struct LoggerKeyHandle {
    LoggerRow row;
};
using LoggerTextKey = LoggerKeyHandle<KeyType::Text>;
using LoggerNumberKey = LoggerKeyHandle<KeyType::Number>;

namespace lkeys {
inline constexpr LoggerTextKey front_address{LoggerRow::front_address};
inline constexpr LoggerNumberKey front_port{LoggerRow::front_port};
inline constexpr LoggerTextKey front_path{LoggerRow::front_path};
inline constexpr LoggerNumberKey front_max_body_bytes{LoggerRow::front_max_body_bytes};
inline constexpr LoggerNumberKey front_max_connections{LoggerRow::front_max_connections};
inline constexpr LoggerNumberKey front_max_in_flight{LoggerRow::front_max_in_flight};
inline constexpr LoggerNumberKey front_connection_timeout{LoggerRow::front_connection_timeout};
inline constexpr LoggerTextKey log_dir{LoggerRow::log_dir};
inline constexpr LoggerTextKey log_file{LoggerRow::log_file};
inline constexpr LoggerNumberKey log_max_bytes{LoggerRow::log_max_bytes};
inline constexpr LoggerNumberKey log_counts{LoggerRow::log_counts};
inline constexpr LoggerNumberKey log_level{LoggerRow::log_level};
inline constexpr LoggerTextKey stats_file{LoggerRow::stats_file};
inline constexpr LoggerNumberKey stats_interval{LoggerRow::stats_interval};
}  // namespace lkeys

// One row: the members that data::rules reads, and the logger's own reload hook.
struct LoggerKey {
    LoggerRow row;
    const char* section;  // "" for a top-level key
    const char* name;     // as written in the file
    KeyType type;
    const char* text;  // default of a Text key
    int32_t number;    // default of a Number key, within [min, max]
    bool flag;         // default of a Flag key
    int32_t min;       // a value outside [min, max] is refused and the default used
    int32_t max;
    Apply apply;
    LoggerHook hook;
    const char* doc;
    const char* choices;  // a Text key's allowed values, "|"-separated; empty: any text
};

const LoggerKey* loggerKeys();
std::size_t loggerKeyCount();
const LoggerKey& loggerKey(LoggerRow row);

}  // namespace orvvpp::loggerapp
