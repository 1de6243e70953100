// The waiting bounds: refusing commands beyond them with the failure reply, and warning of it.
#include "ctrl/WaitingLimit.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "ctrl/Answers.h"
#include "wire/CommandElement.h"
#include "wire/LogLocation.h"
#include "wire/JsonParse.h"
#include "wire/MessageConstants.h"
#include "wire/MessageFormat.h"
#include "stats/StatsCounters.h"

namespace orvvpp::ctrl {

namespace {

// What the failure reply reads of a message: its order, trace id, command type, number and type.
const std::vector<std::string> REPLY_KEYS = {wire::KEY_ORDER, wire::KEY_TRACE_ID, wire::KEY_COMMANDTYPE,
                                             wire::KEY_NUMBER, wire::KEY_TYPE};
// Longer texts in an oversized message are not kept for its reply.
constexpr std::size_t REPLY_TEXT_MAX = 1024;

// Clamps a configured byte bound to at least 1 (for example 0 or -5 gives 1), so no message of one
// byte or more fits a bound of zero.
std::size_t atLeastOne(int64_t value) { return static_cast<std::size_t>(std::max<int64_t>(1, value)); }

}  // namespace

WaitingLimit::WaitingLimit(int32_t maxWaiting, int64_t maxWaitingBytes, int64_t maxCommandBytes)
    : _max(std::max<int32_t>(1, maxWaiting)),
      _maxBytes(atLeastOne(maxWaitingBytes)),
      _maxCommandBytes(atLeastOne(maxCommandBytes)) {}

// The store is atomic, so admits() running on another thread sees either the old bound or the new
// one.
void WaitingLimit::setBound(int32_t maxWaiting) { _max.store(std::max<int32_t>(1, maxWaiting)); }

void WaitingLimit::init() { _logger = spdlog::get("dez"); }

// Text within _maxCommandBytes is admitted without being read at all.
bool WaitingLimit::admitsSize(const char* text, std::size_t size, std::string& reply) {
    reply.clear();
    // Without the logger, which init() sets, every message is admitted, whatever its size.
    if (size <= _maxCommandBytes || !_logger) {
        return true;
    }
    picojson::value skeleton;
    // A skeleton that fails to parse leaves the reply empty: the message is still refused, but it
    // is counted as holding no command.
    if (wire::parseJsonSkeleton(text, size, REPLY_KEYS, wire::KEY_ORDER, REPLY_TEXT_MAX, skeleton).empty()) {
        reply = Answers::failureReply(wire::CommandElement::find(skeleton));
    }
    refuse(Refusal::Size, !reply.empty());
    return false;
}

bool WaitingLimit::admits(const std::string& message, Waiting waiting, std::string& reply) {
    reply.clear();
    // Strictly less: with a bound of 3 and 3 waiting, a fourth is refused.
    const bool countFits = waiting.count < static_cast<std::size_t>(_max.load());
    // Subtracting instead of adding keeps the sum from overflowing: with a bound of 100 and 90
    // waiting, a 20-byte message fails because 20 > 10.
    const bool bytesFit = waiting.bytes <= _maxBytes && message.size() <= _maxBytes - waiting.bytes;
    if ((countFits && bytesFit) || !_logger) {
        return true;
    }
    // Only what the reply needs: refusing must not cost the memory the bound protects.
    picojson::value parsed;
    if (wire::parseJsonSkeleton(message.data(), message.size(), REPLY_KEYS, wire::KEY_ORDER, REPLY_TEXT_MAX, parsed).empty()) {
        const wire::CommandElement command = wire::CommandElement::find(parsed);
        // A command that gets no answer is taken even beyond the bounds.
        if (command.answersNothing()) {
            return true;
        }
        reply = Answers::failureReply(command);
    }
    // When both bounds fail, the refusal is counted under Count.
    refuse(countFits ? Refusal::Bytes : Refusal::Count, !reply.empty());
    return false;
}

// The stats counter is updated before the lock is taken; only the per-kind tally needs _mutex.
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
            // A kind's tally accumulates until WARNING_INTERVAL has passed since its last warning,
            // so refusals at 0.2 s and 0.5 s after a warning appear together in the next report at
            // or after 1 s.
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
    // The log is flushed only when at least one warning was written.
    if (due[0] + due[1] + due[2] != 0) {
        _logger->flush();
    }
}

}  // namespace orvvpp::ctrl
