// The hello that describes the gateway to the server.
#include "command/HelloMessage.h"

#include "LogLocation.h"
#include "command/MessageConstants.h"

namespace orvvpp::command {

HelloMessage::HelloMessage(const picojson::object& json) : MessageTypeBase(json, COMMAND_NAMES[CMD_HELLO]) {
    _logger->debug("[{}:{}]  in HelloMessage", DEZ_LOC);
    setCommandName(COMMAND_NAMES[CMD_HELLO]);
    _hasExecution = false;
    _hasOutput = true;
    _logger->flush();
}

}  // namespace orvvpp::command
