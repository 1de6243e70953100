// Reading the ECHONET Lite sections of logger.conf; main thread.
#include "loggerapp/EchonetConfig.h"

#include <arpa/inet.h>

#include <cmath>

#include <fmt/format.h>

#include "echonet/DeviceKey.h"

namespace orvvpp::loggerapp {

namespace {

// The upper bound of a point's interval, in seconds; the error text for a bad interval prints it
// too. The largest allowed interval, 86400, becomes 86,400,000 ms when the interval is converted.
constexpr double MAX_INTERVAL_S = 86400;

// Returns a pointer into `object` itself, so it stays usable only while that object lives. An
// absent name gives nullptr.
const picojson::value* member(const picojson::object& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &it->second;
}

// A whole number in [min, max]; false when present and not one.
bool wholeNumber(const picojson::object& object, const char* name, double min, double max, double& out) {
    // An absent member leaves `out` untouched and returns true, so the caller's preset default
    // stands.
    const picojson::value* value = member(object, name);
    if (value == nullptr) {
        return true;
    }
    // The floor test rejects fractions: 1.5 fails, and so does 2.0000001. The range is inclusive
    // at both ends, so with min 1 an interval of 0 fails and 1 passes.
    if (!value->is<double>() || std::floor(value->get<double>()) != value->get<double>() ||
        value->get<double>() < min || value->get<double>() > max) {
        return false;
    }
    out = value->get<double>();
    return true;
}

// A text member; "" when absent, nullopt when present and not a text.
std::optional<std::string> textOf(const picojson::object& object, const char* name) {
    // Absence and an empty text both come back as "", so callers cannot tell them apart. Only a
    // present non-text gives nullopt.
    const picojson::value* value = member(object, name);
    if (value == nullptr) {
        return std::string();
    }
    if (!value->is<std::string>()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

}  // namespace

// The service rows are read first, then the two lists in a fixed order: devices, then
// measurements. Each entry goes through the member-function pointer paired with its list, and
// every problem adds to `_errors` in the order it is met.
EchonetConfig::EchonetConfig(const LoggerSettings& settings) {
    readService(settings);
    const picojson::object& root = settings.root();
    for (const auto& [name, reader] :
         {std::make_pair(DEVICES, &EchonetConfig::readDevice), std::make_pair(MEASUREMENTS, &EchonetConfig::readPoint)}) {
        const picojson::value* list = member(root, name);
        if (list == nullptr) {
            continue;
        }
        // A list that is not an array gives one error, and none of its contents is visited.
        if (!list->is<picojson::array>()) {
            _errors.push_back(fmt::format("{}: not a list; left out", name));
            continue;
        }
        const auto& entries = list->get<picojson::array>();
        // The index goes into each error's location, for example "measurements[3].interval".
        for (std::size_t i = 0; i < entries.size(); ++i) {
            (this->*reader)(entries[i], i);
        }
    }
}

void EchonetConfig::readService(const LoggerSettings& settings) {
    // The rows hold their own ranges (LoggerKeys): what reaches here is in range.
    _settings.interface = settings.text(lkeys::echonet_interface);
    _settings.requestTimeout = std::chrono::milliseconds(settings.number(lkeys::echonet_request_timeout));
    _settings.retries = static_cast<unsigned>(settings.number(lkeys::echonet_retries));
    _settings.discoveryInterval = std::chrono::seconds(settings.number(lkeys::echonet_discovery_interval));
    // On a bad maker code `_settings.makerCode` keeps whatever value EchonetSettings starts with,
    // and one error line records it.
    const std::string& maker = settings.text(lkeys::echonet_maker_code);
    if (const auto code = echonet::parseHexCode(maker, 6)) {
        _settings.makerCode = *code;
    } else {
        _errors.push_back(fmt::format("echonet.maker_code: \"{}\" is not 6 hex digits; 0xFFFFFF is used", maker));
    }
}

void EchonetConfig::readDevice(const picojson::value& entry, std::size_t index) {
    const std::string where = fmt::format("{}[{}]", DEVICES, index);
    if (!entry.is<picojson::object>()) {
        _errors.push_back(where + ": not an object; left out");
        return;
    }
    const auto& object = entry.get<picojson::object>();
    // All four are read before any is checked. An absent serial comes back as "", which is
    // accepted as a serial.
    const auto address = textOf(object, "address");
    const auto eoj = textOf(object, "eoj");
    const auto maker = textOf(object, "maker_code");
    const auto serial = textOf(object, "serial");
    in_addr parsed{};
    // inet_pton returns 1 only for a valid IPv4 text. An absent address, read as "", fails here.
    if (!address || inet_pton(AF_INET, address->c_str(), &parsed) != 1) {
        _errors.push_back(where + ".address: not an IPv4 address; left out");
        return;
    }
    const auto eojCode = eoj ? echonet::parseHexCode(*eoj, 6) : std::nullopt;
    const auto makerCode = maker ? echonet::parseHexCode(*maker, 6) : std::nullopt;
    // All or nothing: any bad field drops the whole device with a single error line.
    if (!eojCode || !makerCode || !serial) {
        _errors.push_back(where + ": eoj and maker_code need 6 hex digits, serial a text; left out");
        return;
    }
    _settings.pinned.push_back(echonet::PinnedDevice{*address, *eojCode, *makerCode, *serial});
}

void EchonetConfig::readPoint(const picojson::value& entry, std::size_t index) {
    const std::string where = fmt::format("{}[{}]", MEASUREMENTS, index);
    if (!entry.is<picojson::object>()) {
        _errors.push_back(where + ": not an object; left out");
        return;
    }
    const auto& object = entry.get<picojson::object>();
    EchonetPointSetting setting;
    measure::MeasurementPoint& point = setting.point;
    // The five text members are filled through pointers into `point`. Absent ones stay "". The
    // first one that is present but not a text drops the entry.
    for (const auto& [name, field] : {std::make_pair("id", &point.id), std::make_pair("name", &point.name),
                                      std::make_pair("unit", &point.unit), std::make_pair("branch", &point.branch),
                                      std::make_pair("device", &point.device)}) {
        const auto text = textOf(object, name);
        if (!text) {
            _errors.push_back(fmt::format("{}.{}: not a text; left out", where, name));
            return;
        }
        *field = *text;
    }
    // Of the five texts, only `id` must be non-empty.
    if (point.id.empty()) {
        _errors.push_back(where + ".id: missing; left out");
        return;
    }
    // Used when "interval" is absent. For example, 60 s becomes 60000 ms at the conversion.
    double interval = 60;
    if (!wholeNumber(object, "interval", 1, MAX_INTERVAL_S, interval)) {
        _errors.push_back(fmt::format("{}.interval: not seconds from 1 to {}; left out", where, MAX_INTERVAL_S));
        return;
    }
    point.interval = std::chrono::milliseconds(static_cast<long>(interval * 1000));
    // "decoding" is optional. Without it, `point.decoding` keeps its default unless a Modbus
    // source replaces it below.
    if (const picojson::value* decoding = member(object, "decoding")) {
        const bool valid = decoding->is<picojson::object>();
        // When "decoding" is not an object, `d` is an empty object, so the lookups find nothing
        // and `!valid` rejects the entry.
        const auto& d = valid ? decoding->get<picojson::object>() : picojson::object();
        // The width used when "bytes" is absent.
        double bytes = 2;
        const picojson::value* isSigned = member(d, "signed");
        const picojson::value* scale = member(d, "scale");
        // "bytes", when present, must be a whole number from 1 to 4 and also pass
        // Decoding::validWidth. "signed", when present, must be a bool. "scale", when present,
        // must be a number other than 0.
        if (!valid || !wholeNumber(d, "bytes", 1, 4, bytes) || !measure::Decoding::validWidth(static_cast<unsigned>(bytes)) ||
            (isSigned && !isSigned->is<bool>()) || (scale && (!scale->is<double>() || scale->get<double>() == 0))) {
            _errors.push_back(where + ".decoding: needs signed true/false, bytes 1, 2 or 4, a scale not 0; left out");
            return;
        }
        // "signed" absent means unsigned, and "scale" absent means 1.0.
        point.decoding = measure::Decoding{isSigned && isSigned->get<bool>(), static_cast<unsigned>(bytes),
                                           scale ? scale->get<double>() : 1.0};
    }
    const picojson::value* source = member(object, "source");
    const picojson::value* registers =
        source && source->is<picojson::object>() ? member(source->get<picojson::object>(), "modbus") : nullptr;
    // "modbus" wins: when the source has it, any "echonet" member is not looked at.
    if (registers != nullptr) {
        std::string error;
        // A "modbus" that is not an object leaves `error` empty, so the message falls back to "not
        // an object".
        setting.modbus = registers->is<picojson::object>()
                             ? measure::ModbusRegister::fromJson(registers->get<picojson::object>(), error)
                             : std::nullopt;
        if (!setting.modbus) {
            _errors.push_back(fmt::format("{}.source.modbus: {}; left out", where,
                                          error.empty() ? std::string("not an object") : error));
            return;
        }
        // The register's own decoding replaces whatever "decoding" gave.
        point.decoding = setting.modbus->decoding();
        // A Modbus point keeps the default `device` and `epc`.
        _points.push_back(std::move(setting));
        return;
    }
    const picojson::value* device =
        source && source->is<picojson::object>() ? member(source->get<picojson::object>(), "echonet") : nullptr;
    if (device == nullptr || !device->is<picojson::object>()) {
        _errors.push_back(where + ".source: no \"echonet\" device or \"modbus\" registers; left out");
        return;
    }
    const auto& d = device->get<picojson::object>();
    const auto classCode = textOf(d, "classcode");
    const auto makerCode = textOf(d, "makercode");
    const auto serial = textOf(d, "serial");
    const auto epc = textOf(d, "epc");
    // The key is tried only when all three texts are present. An absent serial is passed on as "".
    const auto key = classCode && makerCode && serial ? echonet::DeviceKey::fromText(*classCode, *makerCode, *serial)
                                                      : std::nullopt;
    // The EPC is 2 hex digits, so the code fits the uint8_t cast below.
    const auto epcCode = epc ? echonet::parseHexCode(*epc, 2) : std::nullopt;
    if (!key || !epcCode) {
        _errors.push_back(where + ".source.echonet: classcode and makercode need 6 hex digits, epc 2; left out");
        return;
    }
    setting.device = *key;
    setting.epc = static_cast<uint8_t>(*epcCode);
    _points.push_back(std::move(setting));
}

}  // namespace orvvpp::loggerapp
