// The command factory: picks the command class by the element's "commandtype".
#include "command/MessageTypeFactory.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "wire/LogLocation.h"
#include "command/CommandFailureMessage.h"
#include "command/GetLatestMeasureMessage.h"
#include "command/HelloAckMessage.h"
#include "command/HelloMessage.h"
#include "wire/CommandElement.h"
#include "wire/JsonParse.h"
#include "wire/MessageConstants.h"
#include "wire/MessageFormat.h"
#include "command/ReadEchonetDevMessage.h"
#include "command/SendDeviceMessage.h"
#include "command/WriteEchonetDevMessage.h"

namespace orvvpp::command {

// When the message has no command element, this returns false and leaves `element`, `traceId` and
// `traceAsSent` untouched.
bool takeCommandElement(picojson::value& message, picojson::object& element, std::string& traceId,
                        picojson::value* traceAsSent) {
    const wire::CommandElement command = wire::CommandElement::find(message);
    if (!command.found()) {
        return false;
    }
    // A non-null value here is a "trace_id" that is not text. It goes to `traceAsSent` as sent
    // when the caller asks for it; otherwise the runtime_error makes the whole message "no
    // command".
    if (!command.traceAsSent().is<picojson::null>()) {
        if (traceAsSent == nullptr) {
            throw std::runtime_error("trace_id is not a text");
        }
        *traceAsSent = command.traceAsSent();
    } else if (!command.traceId().empty()) {
        // An empty trace id leaves the caller's `traceId` as it was.
        traceId = command.traceId();
    }
    return command.take(message, element);
}

MessageTypeFactory::MessageTypeFactory() : _logger(spdlog::get("dez")) {}

// A parse failure is logged and flushed, and null is returned. No exception leaves this path.
std::unique_ptr<MessageTypeBase> MessageTypeFactory::CreateCmdInfoObj(const std::string& message) {
    _logger->debug(DEZ_AT("  in CreateCmdInfoObj"));
    picojson::value parsed;
    const std::string error = wire::parseJson(message, parsed);
    if (!error.empty()) {
        _logger->warn(DEZ_AT("  in CreateCmdInfoObj : json parse error : {}"), error);
        _logger->warn(DEZ_AT("  in CreateCmdInfoObj : Stop analysis processing"));
        _logger->flush();
        return nullptr;
    }
    return createFromParsed(message, parsed);
}

// `parsed` is taken by value, so the caller's tree is copied or moved in before createFromParsed
// takes it apart.
std::unique_ptr<MessageTypeBase> MessageTypeFactory::CreateCmdInfoObj(const std::string& message,
                                                                      picojson::value parsed) {
    _logger->debug(DEZ_AT("  in CreateCmdInfoObj"));
    return createFromParsed(message, parsed);
}

std::unique_ptr<MessageTypeBase> MessageTypeFactory::createFromParsed(const std::string& message,
                                                                      picojson::value& parsed) {
    // Wrong JSON types throw from picojson; building the object may throw too (memory).
    // Neither may end the worker, so both become "no command".
    try {
        // There are three outcomes. Empty means no command element, and it falls to the "command
        // not found" warning. An optional holding null means "stop", which is returned without
        // that warning. Anything else is the command itself.
        std::optional<std::unique_ptr<MessageTypeBase>> command = createFromMessage(parsed);
        if (command.has_value()) {
            return std::move(*command);
        }
    } catch (const std::exception&) {
        // The raw message text is logged at error level, and the code then falls through to the
        // warning and null.
        _logger->error(DEZ_AT("  in CreateCmdInfoObj : json parse error -> {}"), message);
    }
    _logger->warn(DEZ_AT("  in CreateCmdInfoObj : command not found"));
    return nullptr;
}

std::optional<std::unique_ptr<MessageTypeBase>> MessageTypeFactory::createFromMessage(picojson::value& message) {
    picojson::object element;
    std::string traceId;
    // No `traceAsSent` is passed, so a non-text "trace_id" throws here and is caught in
    // createFromParsed. `traceId` starts empty, so a message without a trace gives an empty id.
    if (!takeCommandElement(message, element, traceId)) {
        return std::nullopt;
    }
    return createCommand(std::move(element), traceId);
}

std::unique_ptr<MessageTypeBase> MessageTypeFactory::createCommand(picojson::object element,
                                                                   const std::string& traceId) {
    // A missing "commandtype" throws std::out_of_range, and one that is not text throws from
    // picojson; both are caught in createFromParsed. `name` refers into `element`, so it must not
    // be used once `element` has been moved. For that reason the default case writes its warning
    // before the move.
    const std::string& name = element.at(wire::KEY_COMMANDTYPE).get<std::string>();
    switch (wire::commandKindOf(name)) {
        // The hello commands take no trace id and skip the postability check.
        case wire::CMD_HELLO:
            return std::make_unique<HelloMessage>(std::move(element));
        case wire::CMD_HELLO_ACK:
            return std::make_unique<HelloAckMessage>(std::move(element));
        case wire::CMD_STOP:
            // Its effect, ending periodic commands, happens where messages are queued.
            _logger->info(DEZ_AT("  in CreateCmdInfoObj : command is stop"));
            return nullptr;
        case wire::CMD_READ_ECHONET:
            return postableOrFailure(std::make_unique<ReadEchonetDevMessage>(std::move(element), traceId));
        case wire::CMD_WRITE_ECHONET:
            return postableOrFailure(std::make_unique<WriteEchonetDevMessage>(std::move(element), traceId));
        case wire::CMD_LATEST_MEASUREMENT:
            return postableOrFailure(std::make_unique<GetLatestMeasureMessage>(std::move(element), traceId));
        case wire::CMD_SEND_DEVICE:
            return postableOrFailure(std::make_unique<SendDeviceMessage>(std::move(element), traceId));
        // An unknown name still gets a reply: the failure message, carrying the same element and
        // trace id.
        default:
            _logger->warn(DEZ_AT("  in CreateCmdInfoObj : Undefined command {}"), name);
            return std::make_unique<CommandFailureMessage>(std::move(element), traceId);
    }
}

// A text that XML cannot carry would make the request malformed, and the logger service could
// not read it: the server gets the failure reply instead, and nothing is posted.
std::unique_ptr<MessageTypeBase> MessageTypeFactory::postableOrFailure(std::unique_ptr<LoggerCommand> command) {
    // The command is built first, so that its fields are read from the element before the trial
    // build decides whether it can be posted.
    const std::string field = command->unpostableField();
    if (field.empty()) {
        return command;
    }
    _logger->warn(DEZ_AT("  in CreateCmdInfoObj : text not allowed in XML : field -> {} : command -> {}"),
                  field, command->getCommandName());
    _logger->flush();
    // After takeElement the command's element is moved-from. The rejected command is destroyed on
    // return, and only its element and trace id live on in the failure reply.
    const std::string traceId = command->getTraceId();
    return std::make_unique<CommandFailureMessage>(command->takeElement(), traceId);
}

}  // namespace orvvpp::command
