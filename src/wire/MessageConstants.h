// Shared texts of the server messages and of the logger documents, named once.
#pragma once

#include <array>
#include <string>

namespace orvvpp::wire {

// Top-level keys of server messages.
inline const std::string KEY_TIMESTAMP = "timestamp";
inline const std::string KEY_TRACE_ID = "trace_id";
inline const std::string KEY_ORDER = "order";
inline const std::string KEY_VALUES = "values";

// Keys of a command element.
inline const std::string KEY_TYPE = "type";
inline const std::string KEY_COMMANDTYPE = "commandtype";
inline const std::string KEY_LOGGERID = "loggerid";
inline const std::string KEY_PLANTID = "plantid";
inline const std::string KEY_PERIOD = "period";
inline const std::string KEY_TARGET = "target";
inline const std::string KEY_NUMBER = "number";
inline const std::string KEY_COMMAND = "command";

// Member keys inside "command".
inline const std::string KEY_CLASSCODE = "classcode";
inline const std::string KEY_MAKERCODE = "makercode";
inline const std::string KEY_SERIAL = "serial";
inline const std::string KEY_EPC = "epc";
inline const std::string KEY_SETVALUE = "setvalue";
inline const std::string KEY_CHANNEL = "channel";
inline const std::string KEY_ADDRESS = "address";
inline const std::string KEY_MODBUSCMD = "modbuscmd";

// Result keys.
inline const std::string KEY_STIME = "stime";
inline const std::string KEY_STATUS = "status";
inline const std::string KEY_VALUE = "value";
inline const std::string KEY_VALUESTR = "valuestr";
inline const std::string KEY_REQUESTDATA = "requestdata";
inline const std::string KEY_RESPONSEDATA = "responsedata";
inline const std::string KEY_SSCODE = "sscode";
inline const std::string KEY_SSID = "ssid";
inline const std::string KEY_MACHINE = "machine";
inline const std::string KEY_VPPIFVERSION = "vppifversion";
inline const std::string KEY_MACHINETYPE = "machinetype";
inline const std::string KEY_MODEL = "model";
inline const std::string KEY_MODBUSADDRESS = "modbusaddress";
inline const std::string KEY_MEASUREMENTID = "MeasurementId";

// Fixed values.
inline const std::string STATUS_FAILURE = "FAILURE";
inline const std::string STATUS_SUCCESS = "SUCCESS";
inline const std::string MEASUREMENT_PCS_PREFIX = "1";
inline const std::string MEASUREMENT_METER_PREFIX = "3";
inline const std::string MEASUREMENT_BATTERY_PREFIX = "7";
inline const std::string PLATFORM_TAROLINK = "tarolink";
inline const std::string PLATFORM_STONEWAKE = "stonewake";
inline const std::string FRAME_CHECK_CRC = "CRC";
inline const std::string FRAME_CHECK_NONE = "None";
inline const std::string PERIOD_ONESHOT = "oneshot";
inline const std::string TARGET_ALL = "all";

// Command kinds: the index of a name in COMMAND_NAMES.
enum CommandKind : int {
    CMD_UNKNOWN = -1,
    CMD_HELLO = 0,
    CMD_HELLO_ACK = 1,
    CMD_STOP = 2,
    CMD_READ_ECHONET = 3,
    CMD_WRITE_ECHONET = 4,
    CMD_LATEST_MEASUREMENT = 5,
    CMD_SEND_DEVICE = 6,
};

// Nine entries; the last two are empty and never match a name.
inline const std::array<std::string, 9> COMMAND_NAMES = {
    "hello",
    "hello ack",
    "stop",
    "ReadFromEchonetDevice",
    "WriteToEchonetDevice",
    "GetLatestMeasurementData",
    "SendDeviceCommand",
    "",
    "",
};

// Name that the acknowledgement object carries inside the daemon.
inline const std::string HELLO_ACK_OBJECT_NAME = "hello-ack";

// Logger documents (commandRequest / commandResponse) and the system settings file.
namespace xml {
// The declaration of a request document, and its root element <commandRequest id loggerId
// plantId> with <command> and <requestData>.
inline const std::string REQUEST_DECLARATION = "xml version=\"1.0\" encoding=\"UTF-8\"";
inline const std::string COMMAND_REQUEST = "commandRequest";
inline const std::string COMMAND_RESPONSE = "commandResponse";
inline const std::string COMMAND = "command";
inline const std::string REQUEST_DATA = "requestData";
inline const std::string RESPONSE_DATA = "responseData";
inline const std::string STATUS = "status";
inline const std::string DETAIL = "detail";
inline const std::string CODE = "code";
inline const std::string P = "p";
inline const std::string X = "x";
inline const std::string ID = "id";
inline const std::string LOGGER_ID = "loggerId";
inline const std::string PLANT_ID = "plantId";
inline const std::string NULL_VALUE = "NULL";
// Measurement attributes.
inline const std::string BRANCH = "branch";
inline const std::string DEVICE = "device";
inline const std::string MEASUREMENT_ID = "MeasurementId";
inline const std::string NAME = "name";
inline const std::string T = "t";
inline const std::string UNIT = "unit";
inline const std::string VALUE = "value";
// System settings file.
inline const std::string LOGGER = "logger";
inline const std::string CHANNEL_LIST = "channelList";
inline const std::string CHANNEL = "channel";
inline const std::string NO = "no";
inline const std::string BAUD_RATE = "baudRate";
inline const std::string ADDRESS_LIST = "addressList";
inline const std::string ADDRESS = "address";
inline const std::string MODBUS_ADDRESS = "modbusAddress";
inline const std::string DEVICE_NAME = "deviceName";
inline const std::string TYPE = "type";
inline const std::string MODEL = "model";
inline const std::string TCP_BAUD_254 = "254";
inline const std::string TCP_BAUD_255 = "255";
// Where the gateway keeps the system settings file: the default of both programs.
inline constexpr const char* SYSTEM_SETTINGS_PATH = "/usr/local/etc/velkahome/SettingsXML/SystemSetting.xml";
// Keys of the measurement request's data map.
inline const std::string MEASURE_LOGGERID = "loggerid";
inline const std::string MEASURE_PLANTID = "plantid";
}  // namespace xml

}  // namespace orvvpp::wire
