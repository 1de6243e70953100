// The server's acknowledgement of the hello, when it reaches the factory.
#include "command/HelloAckMessage.h"

#include <utility>

#include "proc/LogLocation.h"
#include "command/MessageConstants.h"

namespace orvvpp::command {

HelloAckMessage::HelloAckMessage(picojson::object json) : MessageTypeBase(std::move(json), HELLO_ACK_OBJECT_NAME) {
    _logger->debug("[{}:{}]  in HelloAckMessage", DEZ_LOC);
    setCommandName(HELLO_ACK_OBJECT_NAME);
    _hasExecution = true;
    _hasOutput = false;
    _logger->flush();
}

}  // namespace orvvpp::command
