// The desk for every taken command's answer; any thread.
#include "ctrl/Answers.h"

#include <exception>
#include <memory>
#include <utility>

#include <spdlog/spdlog.h>

#include "command/CommandFailureMessage.h"
#include "wire/JsonParse.h"
#include "wire/LogLocation.h"
#include "wire/MessageConstants.h"

namespace orvvpp::ctrl {

namespace {

// A hello is the daemon's own message: only a refusal or a failure answers the server's hello.
bool answersHello(Answers::End why) {
    return why == Answers::End::rejected || why == Answers::End::failed;
}

}  // namespace

std::string Answers::failureReply(const wire::CommandElement& command, bool answersHello) {
    if (!command.found() || command.answersNothing() || (command.kind() == wire::CMD_HELLO && !answersHello)) {
        return std::string();
    }
    try {
        return command::CommandFailureMessage(command.head(), command.traceId(), command.traceAsSent())
            .getOutputData();
    } catch (const std::exception&) {
        return std::string();  // memory: the holder's fallback is the last resort
    }
}

std::string Answers::failureReply(const std::string& message, bool answersHello, bool* holdsCommand) {
    picojson::value parsed;
    const wire::CommandElement command =
        wire::parseJson(message, parsed).empty() ? wire::CommandElement::find(parsed) : wire::CommandElement();
    if (holdsCommand != nullptr) {
        *holdsCommand = command.found();
    }
    return failureReply(command, answersHello);
}

void Answers::result(std::string text, std::uint64_t record, data::AnswerDue* due) {
    _outlet.sendNow(std::move(text), record);
    if (due != nullptr) {
        due->answered();
    }
}

bool Answers::fail(End why, const wire::CommandElement& command, std::uint64_t record, data::AnswerDue* due,
                   const std::string& message) {
    std::string reply = failureReply(command, answersHello(why));
    if (reply.empty()) {
        if (due != nullptr) {
            due->neverAnswerable();
        }
        if (record != 0) {
            _outlet.forget(record);
        }
        return false;
    }
    const auto logger = spdlog::get("dez");
    switch (logger ? why : End::refused) {
        case End::rejected:
            logger->warn(DEZ_AT("  command not scheduled : failure reply sent"));
            break;
        case End::stopped:
            logger->warn(DEZ_AT("  command removed by a stop before it ran : failure reply sent"));
            break;
        case End::failed:
            logger->warn(DEZ_AT("    command failed before its result : failure reply sent"));
            break;
        case End::cutOff:
            // Whether a write reached the device before the cut is unknown: the server must check.
            logger->warn(DEZ_AT("  store: command cut off by a restart : failure reply sent (a write may or may "
                                "not have reached the device) : message -> {}"),
                         message);
            break;
        case End::refused:
        case End::unstarted:
            break;  // counted by the stop's lines
    }
    if (why == End::unstarted) {
        _outlet.sendAtStop(std::move(reply), record);
    } else if (why == End::failed || why == End::cutOff) {
        _outlet.sendNow(std::move(reply), record);
    } else {
        _outlet.sendLater(std::move(reply), record);
    }
    // An unsent stop reply is counted in the stop's log line.
    if (due != nullptr) {
        due->answered();
    }
    return true;
}

void Answers::refusal(std::string reply) {
    if (!reply.empty()) {
        _outlet.sendLater(std::move(reply), 0);
    }
}

bool Answers::atClose(std::string reply) { return reply.empty() || _outlet.sendStraight(std::move(reply)); }

// The safety net of the rule: published by the main loop, which the outlet wakes, or the stop.
void Answers::unanswered(const std::string& message, const wire::CommandElement& command,
                         std::uint64_t record) noexcept {
    try {
        std::string reply = failureReply(command, false);
        if (reply.empty()) {
            if (record != 0) {
                _outlet.forget(record);
            }
            return;
        }
        if (const auto logger = spdlog::get("dez")) {
            logger->error(DEZ_AT("  command ended without an answer : failure reply sent : message -> {}"),
                          message.substr(0, 1024));
        }
        _outlet.sendLater(std::move(reply), record);
    } catch (const std::exception& e) {
        if (const auto logger = spdlog::get("dez")) {
            logger->error(DEZ_AT("  command ended without an answer : no failure reply : {}"), e.what());
        }
    }
}

}  // namespace orvvpp::ctrl
