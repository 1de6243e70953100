// What every settings table shares (any thread, no state): the kinds of row, the rules of a value, the reading of a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <picojson.h>

#include "wire/JsonNumber.h"

namespace orvvpp::data {

enum class KeyType { Text, Number, Flag };
// Whether a reload applies a changed value, or names the key as needing a restart.
enum class Apply { Live, Restart };

// A Number row whose range has no bound on that side.
inline constexpr int32_t RANGE_ANY = INT32_MAX;
inline constexpr int32_t RANGE_NONE = INT32_MIN;

// A key of a settings file that was not taken, and why.
struct IgnoredSetting {
    std::string key;     // "hello.setting_wait"; a top-level key has no section prefix
    std::string reason;  // "must be at least 1, found 0"
    // The default used instead, as written in a message (1000, "tarolink"); empty for what has
    // no value of its own: an unknown key, a section that is not an object.
    std::string defaultUsed;
};

// Outcome of reading a settings file, with the reason when it could not be used.
enum class SettingsFileResult { Read = 0, CannotOpen = 1, NotJson = 2, NotObject = 3 };

// The file at `path` as one JSON object in `root`; anything else leaves `error` set.
SettingsFileResult readSettingsFile(const std::string& path, picojson::value& root, std::string& error);
// The same for a text already read.
SettingsFileResult readSettingsText(const std::string& json, picojson::value& root, std::string& error);

// "null", "a number", ...: a JSON value's type as a message names it.
const char* jsonTypeName(const picojson::value& v);
// "a string \"2000\"": the type, and for a scalar the value as written (cut after 64 bytes).
std::string describeValue(const picojson::value& v);

// The rules of one row, for any table whose rows have the members section, name, type,
// text, number, flag, min, max and choices (data::SettingKey, the logger's rows).
namespace rules {

const char* expectedType(KeyType type);

// "hello.ack_timeout"; a top-level key has no prefix.
template <class Row>
std::string qualifiedName(const Row& key) {
    return key.section[0] == '\0' ? std::string(key.name) : std::string(key.section) + "." + key.name;
}

// The default as the documents write it: 1000, true, /var/local/orvlog ("" for an empty text).
template <class Row>
std::string defaultText(const Row& key) {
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

// The allowed range in words: "at least 1", "from 0 to 6", "full or normal"; empty for a key
// that takes any value of its type.
template <class Row>
std::string rangeText(const Row& key) {
    if (key.type == KeyType::Text && key.choices[0] != '\0') {
        std::string words = key.choices;
        const auto last = words.rfind('|');
        words.replace(last, 1, " or ");
        for (auto bar = words.find('|'); bar != std::string::npos; bar = words.find('|')) {
            words.replace(bar, 1, ", ");
        }
        return words;
    }
    if (key.type != KeyType::Number || (key.min == RANGE_NONE && key.max == RANGE_ANY)) {
        return "";
    }
    return key.max == RANGE_ANY ? fmt::format("at least {}", key.min) : fmt::format("from {} to {}", key.min, key.max);
}

// The default as a message names it: a text in quotes, so that an empty one shows.
template <class Row>
std::string shownDefault(const Row& key) {
    return key.type == KeyType::Text ? picojson::value(std::string(key.text)).serialize() : defaultText(key);
}

// Why `value` is none of a Text key's choices, or nothing.
template <class Row>
std::string choiceRefusal(const Row& key, const std::string& value) {
    if (key.choices[0] == '\0') {
        return "";
    }
    const std::string choices = std::string("|") + key.choices + "|";
    if (value.find('|') == std::string::npos && choices.find("|" + value + "|") != std::string::npos) {
        return "";
    }
    return fmt::format("must be {}, found {}", rangeText(key), describeValue(picojson::value(value)));
}

// Why `v` cannot be the value of `key` (wrong type, outside the range), or nothing; `number`
// receives a number's value (truncated toward zero, as the file's numbers always were).
template <class Row>
std::string valueRefusal(const Row& key, const picojson::value& v, int32_t& number) {
    const bool typeFits = key.type == KeyType::Text     ? v.is<std::string>()
                          : key.type == KeyType::Number ? v.is<double>()
                                                        : v.is<bool>();
    if (!typeFits) {
        return std::string("expected ") + expectedType(key.type) + ", found " + describeValue(v);
    }
    if (key.type == KeyType::Text) {
        return choiceRefusal(key, v.get<std::string>());
    }
    if (key.type != KeyType::Number) {
        return "";
    }
    const auto value = wire::truncatedJsonToInt32(v.get<double>());
    if (!value) {
        return fmt::format("the number {} is outside the signed 32-bit range", v.get<double>());
    }
    if (*value < key.min || *value > key.max) {
        return fmt::format("must be {}, found {}", rangeText(key), *value);
    }
    number = *value;
    return "";
}

// Reads the rows' keys from `top`: a key that is absent keeps its default silently; one whose
// value cannot be taken keeps it too and is recorded in `ignored` with the reason; so is a key
// that no row knows. A section's unknown keys are named after its known ones, the top level's
// last. `take(index, value, number)` stores a value that passed its row's rule. The rows stand
// with a section's keys together.
template <class Row, class Take>
void readRows(const Row* rows, std::size_t count, const picojson::object& top, std::vector<IgnoredSetting>& ignored,
              Take take) {
    std::set<std::string> knownTop;
    const picojson::object* object = &top;
    std::string section;
    std::set<std::string> knownHere;
    auto endSection = [&] {
        if (object != &top && object != nullptr) {
            for (const auto& entry : *object) {
                if (knownHere.count(entry.first) == 0) {
                    ignored.push_back({section + "." + entry.first, "unknown key", ""});
                }
            }
        }
        knownHere.clear();
    };
    for (std::size_t i = 0; i < count; ++i) {
        const Row& key = rows[i];
        if (section != key.section) {
            endSection();
            section = key.section;
            knownTop.insert(section);
            auto it = top.find(section);
            object = nullptr;
            if (it != top.end() && it->second.template is<picojson::object>()) {
                object = &it->second.template get<picojson::object>();
            } else if (it != top.end()) {
                ignored.push_back({section, "expected an object, found " + describeValue(it->second), ""});
            }
        }
        if (section.empty()) {
            knownTop.insert(key.name);
            object = &top;
        }
        if (object == nullptr) {
            continue;
        }
        knownHere.insert(key.name);
        auto it = object->find(key.name);
        if (it == object->end()) {
            continue;
        }
        int32_t number = 0;
        const std::string why = valueRefusal(key, it->second, number);
        if (!why.empty()) {
            ignored.push_back({qualifiedName(key), why, shownDefault(key)});
            continue;
        }
        take(i, it->second, number);
    }
    endSection();
    for (const auto& entry : top) {
        if (knownTop.count(entry.first) == 0) {
            ignored.push_back({entry.first, "unknown key", ""});
        }
    }
}

}  // namespace rules

}  // namespace orvvpp::data
