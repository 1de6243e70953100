// The server's acknowledgement of the hello, when it reaches the factory.
#include "command/HelloAckMessage.h"

#include <utility>

#include "wire/LogLocation.h"
#include "wire/MessageConstants.h"

namespace orvvpp::command {

HelloAckMessage::HelloAckMessage(picojson::object json) : MessageTypeBase(std::move(json), wire::HELLO_ACK_OBJECT_NAME) {
    _logger->debug(DEZ_AT("  in HelloAckMessage"));
    setCommandName(wire::HELLO_ACK_OBJECT_NAME);
    _hasExecution = true;
    _hasOutput = false;
    _logger->flush();
}

}  // namespace orvvpp::command
