// The settings file's keys: one row per key, read by the parser, the range check, the display,
// the reload and the documents' test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvvpp::data {

enum class KeyType { Text, Number, Flag };
// Where the settings display shows a key: in the block that readers of the log know, or
// under "other settings" after it.
enum class Shown { Block, Other };
// Whether a reload applies a changed value, or names the key as needing a restart.
enum class Apply { Live, Restart };

struct SettingKey {
    const char* section;  // "" for a top-level key
    const char* name;     // as written in the file
    const char* lookup;   // what getStringValue, getIntValue and getBoolValue take
    KeyType type;
    const char* text;  // default of a Text key
    int32_t number;    // default of a Number key, within [min, max]
    bool flag;         // default of a Flag key
    int32_t min;
    int32_t max;
    Shown shown;
    Apply apply;
    const char* doc;  // one line for the reader of the table
};

// The rows, sections in the file's order; a section's keys stand together.
const SettingKey* settingKeys();
std::size_t settingKeyCount();
// The row whose lookup name is `lookup`, or null.
const SettingKey* findSettingKey(std::string_view lookup);
// Its index among settingKeys(); only for a row of the table.
std::size_t settingKeyIndex(const SettingKey& key);

// "hello.ack_timeout"; a top-level key has no prefix.
std::string qualifiedName(const SettingKey& key);
// The default as the documents write it: 1000, true, /var/local/orvlog ("" for an empty text).
std::string defaultText(const SettingKey& key);
// The allowed range in words: "at least 1", "from 0 to 6"; empty for a Number key that takes
// any 32-bit value and for the other types.
std::string rangeText(const SettingKey& key);

}  // namespace orvvpp::data
