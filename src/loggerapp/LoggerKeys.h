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
    echonet_interface, echonet_request_timeout, echonet_retries, echonet_discovery_interval, echonet_maker_code,
    modbus_systemsetting_xml, modbus_response_timeout,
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
inline constexpr LoggerTextKey echonet_interface{LoggerRow::echonet_interface};
inline constexpr LoggerNumberKey echonet_request_timeout{LoggerRow::echonet_request_timeout};
inline constexpr LoggerNumberKey echonet_retries{LoggerRow::echonet_retries};
inline constexpr LoggerNumberKey echonet_discovery_interval{LoggerRow::echonet_discovery_interval};
inline constexpr LoggerTextKey echonet_maker_code{LoggerRow::echonet_maker_code};
inline constexpr LoggerTextKey modbus_systemsetting_xml{LoggerRow::modbus_systemsetting_xml};
inline constexpr LoggerNumberKey modbus_response_timeout{LoggerRow::modbus_response_timeout};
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
