// max_waiting: refusing commands beyond it with the failure reply, and warning of it.
#include "ctrl/WaitingLimit.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <picojson.h>

#include "proc/LogLocation.h"
#include "command/CommandFailureMessage.h"
#include "command/JsonParse.h"
#include "command/MessageConstants.h"
#include "command/MessageFormat.h"
#include "command/MessageTypeFactory.h"
#include "stats/StatsCounters.h"

namespace orvvpp::ctrl {

WaitingLimit::WaitingLimit(int32_t maxWaiting) : _max(std::max<int32_t>(1, maxWaiting)) {}

void WaitingLimit::setBound(int32_t maxWaiting) { _max.store(std::max<int32_t>(1, maxWaiting)); }

void WaitingLimit::init() { _logger = spdlog::get("dez"); }

bool WaitingLimit::admits(const std::string& message, std::size_t waiting, std::string& reply) {
    if (waiting < static_cast<std::size_t>(_max.load()) || !_logger) {
        return true;
    }
    reply.clear();
    picojson::value parsed;
    if (command::parseJson(message, parsed).empty()) {
        try {
            picojson::object element;
            std::string traceId;
            if (command::takeCommandElement(parsed, element, traceId)) {
                const int32_t kind = command::commandKindOf(element.at(command::KEY_COMMANDTYPE).get<std::string>());
                if (kind == command::CMD_STOP || kind == command::CMD_HELLO_ACK) {
                    return true;
                }
                reply = command::CommandFailureMessage(std::move(element), traceId).getOutputData();
            }
        } catch (const std::exception&) {
            // Not a usable command: refused without a reply, as the queue would drop it.
            reply.clear();
        }
    }
    stats::StatsCounters::instance().messageRefused(!reply.empty());
    std::lock_guard<std::mutex> lock(_mutex);
    ++_unreported;
    return false;
}

void WaitingLimit::report(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_unreported == 0 || now - _lastWarning < WARNING_INTERVAL || !_logger) {
        return;
    }
    _logger->warn("[{}:{}]  too many commands waiting (max_waiting -> {}) : refused -> {}", DEZ_LOC, _max.load(),
                  _unreported);
    _logger->flush();
    _unreported = 0;
    _lastWarning = now;
}

}  // namespace orvvpp::ctrl
