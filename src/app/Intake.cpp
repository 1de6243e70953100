// Messages taken in from the server; runs on the MQTT layer's network thread.
#include "app/Intake.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "stats/StatsCounters.h"
#include "wire/LogLocation.h"

namespace orvvpp::app {

namespace {

// How much of a command too large to be taken goes into the log: its start names it, and the
// whole of it (up to max_command_bytes each) would rotate the log away.
constexpr std::size_t OVERSIZED_SHOWN = 1024;

}  // namespace

void Intake::receiveFromServer(const char* topic, const char* message) {
    // A reply refused here goes to the store's writer: this thread keeps the link alive.
    store::ResultStore::neverWaitHere();
    const std::size_t size = message != nullptr ? std::strlen(message) : 0;
    // A command too large to be taken is not copied into the log either, beyond its start.
    const std::size_t shown = size > _ctx.waitingLimit->commandBound() ? std::min(size, OVERSIZED_SHOWN) : size;
    _ctx.logger->info(DEZ_AT("  receive form server : subscribe topic -> {} : message -> {}{}"),
                      topic != nullptr ? topic : "", std::string_view(message != nullptr ? message : "", shown),
                      shown < size ? " ... (" + std::to_string(size) + " bytes)" : std::string());
    if (size == 0) {
        stats::StatsCounters::instance().messageTaken(false);
        return;
    }
    _ctx.logger->debug(DEZ_AT("    add Receive Queue"));
    _ctx.logger->flush();
    // With the store the main loop records each command as it comes (see MainLoop::sleepUntil).
    if (topic != nullptr && takeMessage(message, size) && (_ctx.wakeOnMessage || _ctx.store)) {
        _ctx.wait.notify();
    }
}

void Intake::setState(State state) {
    std::lock_guard<std::mutex> lock(_mutex);
    _state = state;
}

std::size_t Intake::notTaken() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _notTaken;
}

bool Intake::takeMessage(const char* message, std::size_t size) {
    std::lock_guard<std::mutex> lock(_mutex);
    std::string reply;
    bool taken = false;
    if (!_ctx.waitingLimit->admitsSize(message, size, reply)) {
        // Answered without being read as a whole.
    } else if (_state != State::Open) {
        bool holdsCommand = false;
        reply = ctrl::Answers::failureReply(std::string(message, size), false, &holdsCommand);
        if (_state == State::Stopping) {
            // Counted as received like any message taken, so that the stop's last report counts
            // every command it answered.
            stats::StatsCounters::instance().messageTaken(holdsCommand);
        }
    } else {
        std::string text(message, size);
        taken = _ctx.waitingLimit->admits(text, waitingCommands(), reply);
        if (taken) {
            _ctx.receiveQueue.push(std::move(text));
        }
    }
    if (_state == State::Closed) {
        // The layer acknowledged it to the broker before this saw it, and the broker will not
        // send it again: answered until the layer's network thread stops.
        if (!_answers.atClose(std::move(reply))) {
            ++_notTaken;
        }
        return false;
    }
    // Published by the main loop, which the desk wakes, in the order of the queue; during a
    // stop by the workers or the stop's last publish.
    _answers.refusal(std::move(reply));
    if (!taken) {
        _ctx.waitingLimit->report(ctrl::WaitingLimit::Clock::now());
    }
    return taken;
}

// The receive and wait queues, and the commands waiting for a worker thread.
ctrl::WaitingLimit::Waiting Intake::waitingCommands() {
    ctrl::WaitingLimit::Waiting waiting;
    waiting.count = _ctx.receiveQueue.size() + _ctx.waitExecQueue.size() + _ctx.workers->waiting();
    waiting.bytes = _ctx.receiveQueue.bytes() + _ctx.waitExecQueue.bytes() + _ctx.poolWaitingBytes.load();
    return waiting;
}

}  // namespace orvvpp::app
