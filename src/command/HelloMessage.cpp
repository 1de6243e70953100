// The hello that describes the gateway to the server.
#include "command/HelloMessage.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include "proc/LogLocation.h"
#include "command/MessageConstants.h"
#include "command/MessageFormat.h"

namespace orvvpp::command {

namespace {

// Record key of the system settings file -> member of a machine entry.
struct MachineField {
    const std::string& recordKey;
    const std::string& member;
    bool numeric;
    bool stonewakeOnly;
};

const MachineField MACHINE_FIELDS[] = {
    {xml::PLANT_ID, KEY_PLANTID, false, false},
    {xml::DEVICE_NAME, KEY_SERIAL, false, false},
    {xml::TYPE, KEY_MACHINETYPE, false, false},
    {xml::MODEL, KEY_MODEL, false, false},
    {xml::LOGGER_ID, KEY_LOGGERID, false, true},
    {xml::CHANNEL, KEY_CHANNEL, true, true},
    {xml::ADDRESS, KEY_ADDRESS, true, true},
    {xml::MODBUS_ADDRESS, KEY_MODBUSADDRESS, true, true},
};

// The number at the start of a text, as the standard string-to-double conversion reads it
// (blanks and trailing characters allowed); empty when there is none or it is not finite.
std::optional<double> toNumber(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

HelloMessage::HelloMessage(picojson::object json) : MessageTypeBase(std::move(json), COMMAND_NAMES[CMD_HELLO]) {
    _logger->debug("[{}:{}]  in HelloMessage", DEZ_LOC);
    setCommandName(COMMAND_NAMES[CMD_HELLO]);
    _hasExecution = false;
    _hasOutput = true;
    _logger->flush();
}

std::string HelloMessage::getOutputData() {
    _logger->debug("[{}:{}]  in getOutputData", DEZ_LOC);
    const std::string platform = _setting->getPlatform();
    RecordMap devices;
    ChannelTable channels;
    const int32_t found = analyzeLoggerSetting(_setting->getStringValue("systemsetting_xml"), devices, platform, channels);
    _setting->setChannelTcpList(channels);
    if (found < 0) {
        _logger->debug("[{}:{}]  in getOutputData : Cannot get plantID from SystemSettinXml", DEZ_LOC);
        return std::string();
    }
    const bool stonewake = platform.find(PLATFORM_STONEWAKE) != std::string::npos;
    picojson::array machines = machineArray(devices, stonewake);

    std::string ssid;
    if (!stonewake) {
        ssid = _setting->getSsid();
        if (ssid.empty()) {
            _logger->debug("[{}:{}]  in getOutputData : Cannot get ssid", DEZ_LOC);
            return std::string();
        }
    }

    picojson::object item;
    item[KEY_TYPE] = picojson::value(COMMAND_NAMES[CMD_HELLO]);
    item[KEY_COMMANDTYPE] = picojson::value(COMMAND_NAMES[CMD_HELLO]);
    item[KEY_SSCODE] = picojson::value(_setting->getSubstrateCode());
    if (!stonewake) {
        item[KEY_SSID] = picojson::value(ssid);
    }
    item[KEY_VPPIFVERSION] = picojson::value(packageVersion());
    item[KEY_MACHINE] = picojson::value(machines);

    const std::string ts = getTimestamp();
    _logger->debug("[{}:{}]  in getOutputData : gmt time -> {}", DEZ_LOC, ts);
    picojson::object result;
    result[KEY_VALUES] = picojson::value(oneItem(std::move(item)));
    result[KEY_TIMESTAMP] = picojson::value(ts);
    return toJsonText(picojson::value(std::move(result)));
}

picojson::array HelloMessage::machineArray(const RecordMap& devices, bool stonewake) const {
    picojson::array machines;
    for (const auto& [key, record] : devices) {
        picojson::object entry;
        for (const auto& field : MACHINE_FIELDS) {
            if (field.stonewakeOnly && !stonewake) {
                continue;
            }
            auto it = record.find(field.recordKey);
            const std::string text = it == record.end() ? std::string() : it->second;
            if (!field.numeric) {
                entry[field.member] = picojson::value(text);
            } else if (auto number = toNumber(text)) {
                entry[field.member] = picojson::value(*number);
            } else {
                // JSON has no number for such a text; leave the member out rather than send a false 0.
                _logger->warn("[{}:{}]  in getOutputData : device {} : {} is not a number -> \"{}\"", DEZ_LOC, key,
                              field.recordKey, text);
            }
        }
        machines.emplace_back(entry);
    }
    return machines;
}

std::string HelloMessage::packageQuery(const std::string& appver) {
    std::string quoted = "'";
    for (char c : appver) {
        quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    }
    quoted += "'";
    return "dpkg -l | grep -e " + quoted + " | awk -F' ' '{ print $3 }'";
}

std::string HelloMessage::packageVersion() {
    std::string version;
    int status = 0;
    _execCmd(packageQuery(_setting->getStringValue("appver")).c_str(), version, status);
    _logger->debug("[{}:{}]  in startMain : version -> {}", DEZ_LOC, version);
    // One line end goes: the one closing the list, so several versions stay separated.
    if (!version.empty() && version.back() == '\n') {
        version.pop_back();
    }
    return version;
}

}  // namespace orvvpp::command
