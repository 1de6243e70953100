// The "ReadFromEchonetDevice" command: reads one property of an ECHONET Lite device.
#include "command/ReadEchonetDevMessage.h"

#include "LogLocation.h"
#include "command/MessageConstants.h"

namespace orvvpp::command {

ReadEchonetDevMessage::ReadEchonetDevMessage(const picojson::object& json, const std::string& traceId) : MessageTypeBase(json, COMMAND_NAMES[CMD_READ_ECHONET], traceId) {
    _logger->debug("[{}:{}]  in ReadEchonetDevMessage", DEZ_LOC);
    setCommandName(COMMAND_NAMES[CMD_READ_ECHONET]);
    _hasExecution = true;
    _hasOutput = true;
}

}  // namespace orvvpp::command
