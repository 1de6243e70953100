// What every settings table shares (any thread, no state): the kinds of row, the rules of a value, the reading of a file.
#include "data/SettingRules.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "wire/JsonParse.h"

namespace orvvpp::data {

namespace {

// A value shown in a message is cut here: a line is for reading.
constexpr std::size_t SHOWN_VALUE_BYTES = 64;

}  // namespace

SettingsFileResult readSettingsFile(const std::string& path, picojson::value& root, std::string& error) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        // An ifstream opens a directory and then reads nothing, which would pass for bad JSON.
        error = std::strerror(EISDIR);
        return SettingsFileResult::CannotOpen;
    }
    errno = 0;
    std::ifstream in(path);
    if (!in) {
        error = errno != 0 ? std::strerror(errno) : "cannot open";
        return SettingsFileResult::CannotOpen;
    }
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    return readSettingsText(text.str(), root, error);
}

SettingsFileResult readSettingsText(const std::string& json, picojson::value& root, std::string& error) {
    error = wire::parseJson(json, root);
    if (!error.empty()) {
        return SettingsFileResult::NotJson;
    }
    if (!root.is<picojson::object>()) {
        error = std::string("expected a JSON object, found ") + jsonTypeName(root);
        return SettingsFileResult::NotObject;
    }
    return SettingsFileResult::Read;
}

const char* jsonTypeName(const picojson::value& v) {
    if (v.is<picojson::null>()) return "null";
    if (v.is<bool>()) return "a boolean";
    if (v.is<double>()) return "a number";
    if (v.is<std::string>()) return "a string";
    if (v.is<picojson::array>()) return "an array";
    return "an object";
}

std::string describeValue(const picojson::value& v) {
    std::string text = jsonTypeName(v);
    if (v.is<std::string>() || v.is<double>() || v.is<bool>()) {
        std::string shown = v.serialize();
        if (shown.size() > SHOWN_VALUE_BYTES) {
            shown = shown.substr(0, SHOWN_VALUE_BYTES) + "...";
        }
        text += " " + shown;
    }
    return text;
}

namespace rules {

const char* expectedType(KeyType type) {
    switch (type) {
    case KeyType::Text:
        return "a string";
    case KeyType::Number:
        return "a number";
    case KeyType::Flag:
        break;
    }
    return "true or false";
}

}  // namespace rules

}  // namespace orvvpp::data
