// The waiting bounds: refusing commands beyond them with the failure reply, and warning of it.
#include "ctrl/WaitingLimit.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "wire/LogLocation.h"
#include "command/CommandFailureMessage.h"
#include "wire/JsonParse.h"
#include "wire/MessageConstants.h"
#include "wire/MessageFormat.h"
#include "command/MessageTypeFactory.h"
#include "stats/StatsCounters.h"

namespace orvvpp::ctrl {

namespace {

// What the failure reply reads of a message: its order, trace id, command type, number and type.
const std::vector<std::string> REPLY_KEYS = {wire::KEY_ORDER, wire::KEY_TRACE_ID, wire::KEY_COMMANDTYPE,
                                             wire::KEY_NUMBER, wire::KEY_TYPE};
// Longer texts in an oversized message are not kept for its reply.
constexpr std::size_t REPLY_TEXT_MAX = 1024;

std::size_t atLeastOne(int64_t value) { return static_cast<std::size_t>(std::max<int64_t>(1, value)); }

}  // namespace

WaitingLimit::WaitingLimit(int32_t maxWaiting, int64_t maxWaitingBytes, int64_t maxCommandBytes)
    : _max(std::max<int32_t>(1, maxWaiting)),
      _maxBytes(atLeastOne(maxWaitingBytes)),
      _maxCommandBytes(atLeastOne(maxCommandBytes)) {}

void WaitingLimit::setBound(int32_t maxWaiting) { _max.store(std::max<int32_t>(1, maxWaiting)); }

void WaitingLimit::init() { _logger = spdlog::get("dez"); }

bool WaitingLimit::failureReply(picojson::value& parsed, std::string& reply, bool answersHello,
                                bool* holdsCommand) {
    reply.clear();
    if (holdsCommand != nullptr) {
        *holdsCommand = false;
    }
    try {
        picojson::object element;
        std::string traceId;
        picojson::value traceAsSent;
        if (command::takeCommandElement(parsed, element, traceId, &traceAsSent)) {
            if (holdsCommand != nullptr) {
                *holdsCommand = true;
            }
            // A "commandtype" that is no text names no command the daemon knows: it is answered.
            const picojson::value& type = element.at(wire::KEY_COMMANDTYPE);
            const int32_t kind = type.is<std::string>() ? wire::commandKindOf(type.get<std::string>()) : wire::CMD_UNKNOWN;
            if (kind == wire::CMD_STOP || kind == wire::CMD_HELLO_ACK ||
                (kind == wire::CMD_HELLO && !answersHello)) {
                return false;
            }
            reply = command::CommandFailureMessage(std::move(element), traceId, std::move(traceAsSent)).getOutputData();
        }
    } catch (const std::exception&) {
        // Not a usable command: refused without a reply, as the queue would drop it.
        reply.clear();
    }
    return true;
}

std::string WaitingLimit::unstartedReply(const std::string& message, picojson::value* parsed,
                                         bool* holdsCommand) {
    if (holdsCommand != nullptr) {
        *holdsCommand = false;
    }
    picojson::value own;
    if (parsed == nullptr) {
        if (!wire::parseJson(message, own).empty()) {
            return std::string();
        }
        parsed = &own;
    }
    std::string reply;
    failureReply(*parsed, reply, false, holdsCommand);
    return reply;
}

std::string WaitingLimit::failedReply(const std::string& message) {
    picojson::value parsed;
    std::string reply;
    if (wire::parseJson(message, parsed).empty()) {
        failureReply(parsed, reply, true);
    }
    return reply;
}

bool WaitingLimit::admitsSize(const char* text, std::size_t size, std::string& reply) {
    reply.clear();
    if (size <= _maxCommandBytes || !_logger) {
        return true;
    }
    picojson::value skeleton;
    if (wire::parseJsonSkeleton(text, size, REPLY_KEYS, wire::KEY_ORDER, REPLY_TEXT_MAX, skeleton).empty()) {
        failureReply(skeleton, reply);
    }
    refuse(Refusal::Size, !reply.empty());
    return false;
}

bool WaitingLimit::admits(const std::string& message, Waiting waiting, std::string& reply) {
    reply.clear();
    const bool countFits = waiting.count < static_cast<std::size_t>(_max.load());
    const bool bytesFit = waiting.bytes <= _maxBytes && message.size() <= _maxBytes - waiting.bytes;
    if ((countFits && bytesFit) || !_logger) {
        return true;
    }
    // Only what the reply needs: refusing must not cost the memory the bound protects.
    picojson::value parsed;
    if (wire::parseJsonSkeleton(message.data(), message.size(), REPLY_KEYS, wire::KEY_ORDER, REPLY_TEXT_MAX, parsed).empty() &&
        !failureReply(parsed, reply)) {
        return true;
    }
    refuse(countFits ? Refusal::Bytes : Refusal::Count, !reply.empty());
    return false;
}

void WaitingLimit::refuse(Refusal why, bool holdsCommand) {
    stats::StatsCounters::instance().messageRefused(holdsCommand);
    std::lock_guard<std::mutex> lock(_mutex);
    ++_unreported[static_cast<std::size_t>(why)].count;
}

void WaitingLimit::report(Clock::time_point now) {
    if (!_logger) {
        return;
    }
    std::array<std::size_t, 3> due{};
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (std::size_t i = 0; i < _unreported.size(); ++i) {
            Unreported& kind = _unreported[i];
            if (kind.count != 0 && now - kind.lastWarning >= WARNING_INTERVAL) {
                due[i] = kind.count;
                kind.count = 0;
                kind.lastWarning = now;
            }
        }
    }
    // Outside the lock: the receive callback must not wait for the log file.
    if (const std::size_t n = due[static_cast<std::size_t>(Refusal::Count)]; n != 0) {
        _logger->warn(DEZ_AT("  too many commands waiting (max_waiting -> {}) : refused -> {}"), _max.load(), n);
    }
    if (const std::size_t n = due[static_cast<std::size_t>(Refusal::Bytes)]; n != 0) {
        _logger->warn(DEZ_AT("  too many bytes waiting (max_waiting_bytes -> {}) : refused -> {}"),
                      _maxBytes, n);
    }
    if (const std::size_t n = due[static_cast<std::size_t>(Refusal::Size)]; n != 0) {
        _logger->warn(DEZ_AT("  command too large (max_command_bytes -> {}) : refused -> {}"),
                      _maxCommandBytes, n);
    }
    if (due[0] + due[1] + due[2] != 0) {
        _logger->flush();
    }
}

}  // namespace orvvpp::ctrl
