// The "WriteToEchonetDevice" command: writes one property of an ECHONET Lite device.
#include "command/WriteEchonetDevMessage.h"

#include "LogLocation.h"
#include "command/MessageConstants.h"

namespace orvvpp::command {

WriteEchonetDevMessage::WriteEchonetDevMessage(const picojson::object& json, const std::string& traceId) : MessageTypeBase(json, COMMAND_NAMES[CMD_WRITE_ECHONET], traceId) {
    _logger->info("[{}:{}]  in WriteEchonetDevMessage", DEZ_LOC);
    setCommandName(COMMAND_NAMES[CMD_WRITE_ECHONET]);
    _hasExecution = true;
    _hasOutput = true;
}

}  // namespace orvvpp::command
