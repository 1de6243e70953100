// logger.conf as read: the rows' values, what was not taken, and the file's object for the backends' own sections (immutable once read; main thread builds it).
#include "loggerapp/LoggerSettings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace orvvpp::loggerapp {

// Sizes both vectors to the row count, so `index(row)` is valid for any row, and gives every row
// its table default.
LoggerSettings::LoggerSettings() : _texts(loggerKeyCount()), _numbers(loggerKeyCount()) {
    for (std::size_t i = 0; i < loggerKeyCount(); ++i) {
        _texts[i] = loggerKeys()[i].text;
        _numbers[i] = loggerKeys()[i].number;
    }
}

// Always returns an object; when the file is not read the defaults stay, and `fileResult` and
// `fileError` say why.
std::unique_ptr<LoggerSettings> LoggerSettings::fromFile(const std::string& path) {
    auto settings = std::make_unique<LoggerSettings>();
    settings->_path = path;
    picojson::value root;
    settings->_fileResult = data::readSettingsFile(path, root, settings->_fileError);
    if (settings->_fileResult == data::SettingsFileResult::Read) {
        settings->read(root);
    }
    return settings;
}

// Same as `fromFile` but with no path, so `path()` is empty.
std::unique_ptr<LoggerSettings> LoggerSettings::fromText(const std::string& json) {
    auto settings = std::make_unique<LoggerSettings>();
    picojson::value root;
    settings->_fileResult = data::readSettingsText(json, root, settings->_fileError);
    if (settings->_fileResult == data::SettingsFileResult::Read) {
        settings->read(root);
    }
    return settings;
}

const std::set<std::string>& LoggerSettings::freeSections() {
    // The lists of the ECHONET Lite devices pinned by address and of the measurement points
    // (loggerapp/EchonetConfig), and the Modbus channel -> port object (loggerapp/ModbusSetup).
    static const std::set<std::string> sections{"echonet_devices", "measurements", "modbus.ports"};
    return sections;
}

// `readRows` calls back for each accepted value; a refused value keeps its default, and ignored
// top-level names that are free sections are dropped from `_ignored`.
void LoggerSettings::read(const picojson::value& root) {
    _root = root.get<picojson::object>();
    std::vector<data::IgnoredSetting> ignored;
    data::rules::readRows(loggerKeys(), loggerKeyCount(), _root, ignored,
                          [this](std::size_t i, const picojson::value& value, int32_t number) {
                              // Text rows take the JSON string; other rows take the number that
                              // `readRows` hands over.
                              if (loggerKeys()[i].type == KeyType::Text) {
                                  _texts[i] = value.get<std::string>();
                              } else {
                                  _numbers[i] = number;
                              }
                          });
    for (auto& entry : ignored) {
        if (freeSections().count(entry.key) == 0) {
            _ignored.push_back(std::move(entry));
        }
    }
}

std::string LoggerSettings::valueText(const LoggerKey& key) const {
    const std::size_t i = index(key.row);
    switch (key.type) {
    case KeyType::Text:
        return _texts[i];
    case KeyType::Number:
        return std::to_string(_numbers[i]);
    case KeyType::Flag:
        break;
    }
    // Flag rows are stored in `_numbers`; any nonzero value prints as "true".
    return _numbers[i] != 0 ? "true" : "false";
}

front::FrontSettings LoggerSettings::frontSettings() const {
    front::FrontSettings front;
    front.address = text(lkeys::front_address);
    front.port = static_cast<std::uint16_t>(number(lkeys::front_port));
    front.path = text(lkeys::front_path);
    front.maxBodyBytes = static_cast<std::size_t>(number(lkeys::front_max_body_bytes));
    front.maxConnections = static_cast<unsigned>(number(lkeys::front_max_connections));
    front.maxInFlight = static_cast<unsigned>(number(lkeys::front_max_in_flight));
    front.connectionTimeoutSeconds = static_cast<unsigned>(number(lkeys::front_connection_timeout));
    return front;
}

bool LoggerSettings::listensBeyondLoopback() const {
    const std::string& address = text(lkeys::front_address);
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) != 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        return !IN6_IS_ADDR_LOOPBACK(&v6);
    }
    // Not an address at all: the start refuses it; it is no loopback either.
    return true;
}

// Both objects hold one entry per row, so every row is compared; the result points into the static
// key table.
std::vector<const LoggerKey*> LoggerSettings::differences(const LoggerSettings& other) const {
    std::vector<const LoggerKey*> changed;
    for (std::size_t i = 0; i < loggerKeyCount(); ++i) {
        if (_texts[i] != other._texts[i] || _numbers[i] != other._numbers[i]) {
            changed.push_back(&loggerKeys()[i]);
        }
    }
    return changed;
}

}  // namespace orvvpp::loggerapp
