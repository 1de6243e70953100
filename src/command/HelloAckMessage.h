// The server's acknowledgement of the hello, when it reaches the factory.
#pragma once

#include <picojson.h>

#include "command/MessageTypeBase.h"

namespace orvvpp::command {

// Runs nothing and publishes nothing: the wait queue already ended the hello
// repetition; this object serves a "hello ack" handed to the factory directly.
class HelloAckMessage : public MessageTypeBase {
public:
    explicit HelloAckMessage(picojson::object json);
    ~HelloAckMessage() override = default;
};

}  // namespace orvvpp::command
