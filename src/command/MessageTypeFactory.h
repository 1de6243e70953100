// Turns the text of one server message into one command object.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <picojson.h>
#include <spdlog/spdlog.h>

#include "command/LoggerCommand.h"
#include "command/MessageTypeBase.h"

namespace orvvpp::command {

// The command element (wire::CommandElement), moved out of `message`, and the message's
// "trace_id" (left as it is when there is none). False when the message has none. Throws for a
// "trace_id" that is not a text, unless `traceAsSent` is given: it then gets the value as sent,
// and `traceId` stays as it is.
bool takeCommandElement(picojson::value& message, picojson::object& element, std::string& traceId,
                        picojson::value* traceAsSent = nullptr);

// Each worker makes its own factory; it keeps no state between calls.
class MessageTypeFactory {
public:
    MessageTypeFactory();
    virtual ~MessageTypeFactory() = default;

    // The command of the message's command element (wire::CommandElement); an unknown
    // name gives the failure reply. Null for text that is not a usable message, for no
    // command and for "stop". Never throws.
    std::unique_ptr<MessageTypeBase> CreateCmdInfoObj(const std::string& message);
    // The same for a message already parsed from `message` (the text is only logged); the
    // tree is taken apart.
    std::unique_ptr<MessageTypeBase> CreateCmdInfoObj(const std::string& message, picojson::value parsed);

private:
    std::unique_ptr<MessageTypeBase> createFromParsed(const std::string& message, picojson::value& parsed);
    // The command of the command element (null for "stop"); empty when there is none. The element is moved out of `message` into the command.
    // Throws on values of the wrong JSON type.
    std::optional<std::unique_ptr<MessageTypeBase>> createFromMessage(picojson::value& message);
    std::unique_ptr<MessageTypeBase> createCommand(picojson::object element, const std::string& traceId);
    // `command`, or the failure reply when one of its texts cannot go into the request.
    std::unique_ptr<MessageTypeBase> postableOrFailure(std::unique_ptr<LoggerCommand> command);

    std::shared_ptr<spdlog::logger> _logger;
};

}  // namespace orvvpp::command
