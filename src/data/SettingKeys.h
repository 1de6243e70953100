// The settings file's keys (any thread, immutable): one row per key, read by the parser, the
// range check, the display, the reload and the documents' test, and a typed handle per row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <picojson.h>

#include "data/SettingRules.h"

namespace orvvpp::data {

// Where the settings display shows a key: in the block that readers of the log know, or
// under "other settings" after it.
enum class Shown { Block, Other };
// What a reload runs after it took a changed live value. `Read` keys need nothing: their users
// read them on every use. The application registers one action per other hook (ApplyHooks);
// rows that share a hook run it once.
enum class Hook { Read, LogFile, LogLevel, PassInterval, MaxWorkers, MaxWaiting, WakeOnMessage, Stats, Count };

// The rows by position, in the table's order.
enum class Row : std::uint8_t {
    cmd_substrate_code, cmd_ssid_generater, execute_wait_interval,
    platform, file_group,
    ack_timeout, systemsetting_xml, setting_wait, appver,
    num_concurrent_exec, exec_retry_num, exec_retry_wait_interval, wake_on_message, max_workers, max_waiting,
    max_waiting_bytes, max_command_bytes,
    retry_num, retry_interval, timeout, connect_timeout,
    logger_url, keep_alive,
    countup_number,
    log_dir, log_file, log_max_bytes, log_counts, log_level,
    output_stdout, response_with_orgmsg,
    pcs, meter, battery,
    stats_topic, stats_interval, stats_file,
    store_path, store_sync, store_max_bytes,
    Count
};

// A typed handle of one row: SettingData::text, number and flag take only their own type, so a
// misspelt key or a wrong type does not compile.
template <KeyType T>
struct Key {
    Row row;
};
using TextKey = Key<KeyType::Text>;
using NumberKey = Key<KeyType::Number>;
using FlagKey = Key<KeyType::Flag>;

// The handles, named as a reader knows the key (a stats key with its section's prefix).
namespace keys {
inline constexpr TextKey cmd_substrate_code{Row::cmd_substrate_code};
inline constexpr TextKey cmd_ssid_generater{Row::cmd_ssid_generater};
inline constexpr NumberKey execute_wait_interval{Row::execute_wait_interval};
inline constexpr TextKey platform{Row::platform};
inline constexpr TextKey file_group{Row::file_group};
inline constexpr NumberKey ack_timeout{Row::ack_timeout};
inline constexpr TextKey systemsetting_xml{Row::systemsetting_xml};
inline constexpr NumberKey setting_wait{Row::setting_wait};
inline constexpr TextKey appver{Row::appver};
inline constexpr NumberKey num_concurrent_exec{Row::num_concurrent_exec};
inline constexpr NumberKey exec_retry_num{Row::exec_retry_num};
inline constexpr NumberKey exec_retry_wait_interval{Row::exec_retry_wait_interval};
inline constexpr FlagKey wake_on_message{Row::wake_on_message};
inline constexpr NumberKey max_workers{Row::max_workers};
inline constexpr NumberKey max_waiting{Row::max_waiting};
inline constexpr NumberKey max_waiting_bytes{Row::max_waiting_bytes};
inline constexpr NumberKey max_command_bytes{Row::max_command_bytes};
inline constexpr NumberKey retry_num{Row::retry_num};
inline constexpr NumberKey retry_interval{Row::retry_interval};
inline constexpr NumberKey timeout{Row::timeout};
inline constexpr NumberKey connect_timeout{Row::connect_timeout};
inline constexpr TextKey logger_url{Row::logger_url};
inline constexpr FlagKey keep_alive{Row::keep_alive};
inline constexpr FlagKey countup_number{Row::countup_number};
inline constexpr TextKey log_dir{Row::log_dir};
inline constexpr TextKey log_file{Row::log_file};
inline constexpr NumberKey log_max_bytes{Row::log_max_bytes};
inline constexpr NumberKey log_counts{Row::log_counts};
inline constexpr NumberKey log_level{Row::log_level};
inline constexpr NumberKey output_stdout{Row::output_stdout};
inline constexpr NumberKey response_with_orgmsg{Row::response_with_orgmsg};
inline constexpr TextKey pcs{Row::pcs};
inline constexpr TextKey meter{Row::meter};
inline constexpr TextKey battery{Row::battery};
inline constexpr TextKey stats_topic{Row::stats_topic};
inline constexpr NumberKey stats_interval{Row::stats_interval};
inline constexpr TextKey stats_file{Row::stats_file};
inline constexpr TextKey store_path{Row::store_path};
inline constexpr TextKey store_sync{Row::store_sync};
inline constexpr NumberKey store_max_bytes{Row::store_max_bytes};
}  // namespace keys

struct SettingKey {
    Row row;
    const char* section;  // "" for a top-level key
    const char* name;     // as written in the file
    KeyType type;
    const char* text;  // default of a Text key
    int32_t number;    // default of a Number key, within [min, max]
    bool flag;         // default of a Flag key
    int32_t min;       // a Number key's range: the parser gives the default to a value outside it,
    int32_t max;       // so every reader may rely on it
    Shown shown;
    Apply apply;
    Hook hook;        // run by a reload that changed the value
    const char* doc;  // one line for the reader of the table
    const char* choices;  // a Text key's allowed values, "|"-separated; empty: any text
};

// The rows, sections in the file's order; a section's keys stand together.
const SettingKey* settingKeys();
std::size_t settingKeyCount();
const SettingKey& settingKey(Row row);
template <KeyType T>
const SettingKey& settingKey(Key<T> key) {
    return settingKey(key.row);
}
// Its index among settingKeys(); only for a row of the table.
inline std::size_t settingKeyIndex(const SettingKey& key) { return static_cast<std::size_t>(key.row); }

// "hello.ack_timeout"; a top-level key has no prefix.
std::string qualifiedName(const SettingKey& key);
// The default as the documents write it: 1000, true, /var/local/orvlog ("" for an empty text).
std::string defaultText(const SettingKey& key);
// The allowed range in words: "at least 1", "from 0 to 6", "full or normal"; empty for a key
// that takes any value of its type.
std::string rangeText(const SettingKey& key);

// The default as a message names it: a text in quotes, so that an empty one shows.
std::string shownDefault(const SettingKey& key);
// The row's rule: why `v` cannot be the value of `key` (wrong type, outside the range), or
// nothing; `number` receives a number's value (truncated toward zero, as the file's numbers
// always were).
std::string valueRefusal(const SettingKey& key, const picojson::value& v, int32_t& number);

}  // namespace orvvpp::data
