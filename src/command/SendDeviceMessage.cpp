// The "SendDeviceCommand" command: a raw Modbus frame to a device through the logger.
#include "command/SendDeviceMessage.h"

#include "LogLocation.h"
#include "command/MessageConstants.h"

namespace orvvpp::command {

SendDeviceMessage::SendDeviceMessage(const picojson::object& json, const std::string& traceId) : MessageTypeBase(json, COMMAND_NAMES[CMD_SEND_DEVICE], traceId) {
    _logger->debug("[{}:{}]  in SendDeviceMessage", DEZ_LOC);
    setCommandName(COMMAND_NAMES[CMD_SEND_DEVICE]);
    _hasExecution = true;
    _hasOutput = true;
}

}  // namespace orvvpp::command
