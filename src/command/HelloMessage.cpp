// The hello that describes the gateway to the server.
#include "command/HelloMessage.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include "wire/LogLocation.h"
#include "wire/MessageConstants.h"
#include "wire/MessageFormat.h"

namespace orvvpp::command {

namespace {

// Record key of the system settings file -> member of a machine entry.
struct MachineField {
    // References into the wire constants, so the table copies no strings.
    const std::string& recordKey;
    const std::string& member;
    bool numeric;
    bool stonewakeOnly;
};

// The last four fields are sent only on stonewake platforms, and the last three are sent as JSON
// numbers.
const MachineField MACHINE_FIELDS[] = {
    {wire::xml::PLANT_ID, wire::KEY_PLANTID, false, false},
    {wire::xml::DEVICE_NAME, wire::KEY_SERIAL, false, false},
    {wire::xml::TYPE, wire::KEY_MACHINETYPE, false, false},
    {wire::xml::MODEL, wire::KEY_MODEL, false, false},
    {wire::xml::LOGGER_ID, wire::KEY_LOGGERID, false, true},
    {wire::xml::CHANNEL, wire::KEY_CHANNEL, true, true},
    {wire::xml::ADDRESS, wire::KEY_ADDRESS, true, true},
    {wire::xml::MODBUS_ADDRESS, wire::KEY_MODBUSADDRESS, true, true},
};

// The number at the start of a text, as the standard string-to-double conversion reads it
// (blanks and trailing characters allowed); empty when there is none or it is not finite.
std::optional<double> toNumber(const std::string& text) {
    // For example, " 12kW" gives 12, "abc" gives none, and "1e999" overflows to infinity and gives
    // none.
    if (text.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // An end equal to the start means that no digits were read at all.
    if (end == text.c_str() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

HelloMessage::HelloMessage(picojson::object json) : MessageTypeBase(std::move(json), wire::COMMAND_NAMES[wire::CMD_HELLO]) {
    _logger->debug(DEZ_AT("  in HelloMessage"));
    setCommandName(wire::COMMAND_NAMES[wire::CMD_HELLO]);
    _hasExecution = false;
    _hasOutput = true;
    _logger->flush();
}

std::string HelloMessage::getOutputData() {
    _logger->debug(DEZ_AT("  in getOutputData"));
    // The platform decides both which records are read and, below, which fields and members are
    // sent.
    const std::string platform = _setting->getPlatform();
    RecordMap devices;
    ChannelTable channels;
    // The channel table is stored on the setting before the result is checked, so it is updated
    // even when no plant id was found.
    const int32_t found = analyzeLoggerSetting(_setting->text(data::keys::systemsetting_xml), devices, platform, channels);
    _setting->setChannelTcpList(channels);
    if (found < 0) {
        _logger->debug(DEZ_AT("  in getOutputData : Cannot get plantID from SystemSettinXml"));
        return std::string();
    }
    // The platform text only has to contain the stonewake name, not equal it.
    const bool stonewake = platform.find(wire::PLATFORM_STONEWAKE) != std::string::npos;
    picojson::array machines = machineArray(devices, stonewake);

    std::string ssid;
    // Other platforms need an SSID: without one no hello is built, and the empty text is returned.
    if (!stonewake) {
        ssid = _setting->getSsid();
        if (ssid.empty()) {
            _logger->debug(DEZ_AT("  in getOutputData : Cannot get ssid"));
            return std::string();
        }
    }

    picojson::object item;
    // Both type and commandtype carry the hello name.
    item[wire::KEY_TYPE] = picojson::value(wire::COMMAND_NAMES[wire::CMD_HELLO]);
    item[wire::KEY_COMMANDTYPE] = picojson::value(wire::COMMAND_NAMES[wire::CMD_HELLO]);
    item[wire::KEY_SSCODE] = picojson::value(_setting->getSubstrateCode());
    if (!stonewake) {
        item[wire::KEY_SSID] = picojson::value(ssid);
    }
    // Taken fresh from the package list each time a hello is built.
    item[wire::KEY_VPPIFVERSION] = picojson::value(packageVersion());
    item[wire::KEY_MACHINE] = picojson::value(machines);

    const std::string ts = getTimestamp();
    _logger->debug(DEZ_AT("  in getOutputData : gmt time -> {}"), ts);
    picojson::object result;
    result[wire::KEY_VALUES] = picojson::value(wire::oneItem(std::move(item)));
    result[wire::KEY_TIMESTAMP] = picojson::value(ts);
    return wire::toJsonText(picojson::value(std::move(result)));
}

picojson::array HelloMessage::machineArray(const RecordMap& devices, bool stonewake) const {
    picojson::array machines;
    // One entry per device record; a missing text field is sent as the empty text, while a missing
    // numeric field fails toNumber and is left out with a warning.
    for (const auto& [key, record] : devices) {
        picojson::object entry;
        for (const auto& field : MACHINE_FIELDS) {
            if (field.stonewakeOnly && !stonewake) {
                continue;
            }
            auto it = record.find(field.recordKey);
            const std::string text = it == record.end() ? std::string() : it->second;
            if (!field.numeric) {
                // Text fields are sent even when empty, so every machine entry has them.
                entry[field.member] = picojson::value(text);
            } else if (auto number = toNumber(text)) {
                entry[field.member] = picojson::value(*number);
            } else {
                // JSON has no number for such a text; leave the member out rather than send a false 0.
                _logger->warn(DEZ_AT("  in getOutputData : device {} : {} is not a number -> \"{}\""), key,
                              field.recordKey, text);
            }
        }
        machines.emplace_back(entry);
    }
    return machines;
}

std::string HelloMessage::packageQuery(const std::string& appver) {
    std::string quoted = "'";
    // Each single quote becomes '\'' (close, escaped quote, reopen), e.g. ab'c becomes 'ab'\''c',
    // so the shell passes the text to grep unchanged.
    for (char c : appver) {
        quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    }
    quoted += "'";
    // The third blank-separated column of each matching dpkg line is the version; several matches
    // give several lines.
    return "dpkg -l | grep -e " + quoted + " | awk -F' ' '{ print $3 }'";
}

std::string HelloMessage::packageVersion() {
    std::string version;
    int status = 0;
    // The whole output of the command, every line of it, becomes the version text.
    _execCmd(packageQuery(_setting->text(data::keys::appver)).c_str(), version, status);
    _logger->debug(DEZ_AT("  in startMain : version -> {}"), version);
    // One line end goes: the one closing the list, so several versions stay separated.
    if (!version.empty() && version.back() == '\n') {
        version.pop_back();
    }
    return version;
}

}  // namespace orvvpp::command
