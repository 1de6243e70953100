// The main loop of the application object and the two ends of the server traffic.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "wire/LogLocation.h"
#include "wire/MessageFormat.h"
#include "app/dez_cmd.h"
#include "stats/StatsCounters.h"

namespace orvvpp::app {

void dez_cmd::startMain() {
    _logger->info(DEZ_AT("    !!!!! create hello message and add receive queue !!!!!"));
    _logger->flush();
    _ownHello = wire::makeHelloRequest(_setting->getIntValue("ack_timeout"));
    _receiveQueue.push(std::string(_ownHello));
    _logger->info(DEZ_AT("  === Waiting to receive instructions from the server ==="));
    _logger->flush();

    const int32_t settingWait = _setting->getIntValue("setting_wait");
    _phase = "waiting setting_wait (" + std::to_string(settingWait) + " ms)";
    _systemd.ready(_phase);
    sleepUntil(Clock::now() + std::chrono::milliseconds(std::max<int32_t>(0, settingWait)), false);
    _phase = servingStatus();
    _systemd.statusIfChanged(statusText());
    _passInterval = std::chrono::milliseconds(std::max<int32_t>(0, _setting->getIntValue("execute_wait_interval")));
    setPublishing(true);
    while (!stopRequested()) {
        sleepUntil(nextPassAt(), _wakeOnMessage);
        receivePass();
        const int32_t started = choosePass();
        startWorkersPass();
        publishPass();
        const bool quiet = _workers->busy() == 0 && _workers->waiting() == 0 && _receiveQueue.isEmpty();
        _memoryTrim.afterPass(static_cast<std::size_t>(std::max<int32_t>(0, started)), quiet, Clock::now());
    }
    // No new command from here on; the teardown lets the running ones finish.
    setIntake(Intake::Stopping);
    _logger->info(DEZ_AT("  === exit main proc === "));
    _logger->flush();
}

// With wake_on_message a message ends the sleep by itself, so the timer only has to bring a
// pass when a waiting entry may be due: at the usual interval while one is (it may be held
// back by the start bound), at the next whole second while entries wait (they come due on
// whole seconds), and not at all while nothing waits. An idle daemon then stays asleep.
dez_cmd::Clock::time_point dez_cmd::nextPassAt() {
    const Clock::time_point now = Clock::now();
    const Clock::time_point cadence = now + _passInterval;
    if (!_wakeOnMessage) {
        return cadence;
    }
    const ctrl::WaitExecDataQueue::Pending pending = _waitExecQueue.pending();
    if (pending.due) {
        return cadence;
    }
    if (!pending.waiting) {
        return Clock::time_point::max();
    }
    const auto wall = std::chrono::system_clock::now();
    const auto toNextSecond = std::chrono::floor<std::chrono::seconds>(wall) + std::chrono::seconds(1) - wall;
    return std::max(cadence, now + std::chrono::duration_cast<Clock::duration>(toNextSecond));
}

void dez_cmd::sleepUntil(Clock::time_point deadline, bool messageEnds) {
    for (;;) {
        // The watchdog is fed from this wait only, so a main loop that stops coming back here
        // is restarted by systemd.
        _systemd.pingWatchdogIfDue();
        _stats.reportIfDue(Clock::now());
        if (_systemd.isEnabled()) {
            _systemd.statusIfChanged(statusText());
        }
        if (stopRequested() || (messageEnds && !_receiveQueue.isEmpty())) {
            return;
        }
        // When idle, the next ping is the only extra wake-up.
        const Clock::time_point wake = std::min({deadline, _systemd.nextWatchdog(), _stats.nextReport()});
        if (!_wait.isOpen()) {
            // Without the wait (its set-up failed) only the signal handler is left: poll it.
            if (Clock::now() >= deadline) {
                return;
            }
            std::this_thread::sleep_for(std::clamp<Clock::duration>(wake - Clock::now(), Clock::duration::zero(),
                                                                    std::chrono::milliseconds(10)));
            continue;
        }
        int signalNumber = 0;
        switch (_wait.waitUntil(wake, signalNumber)) {
        case proc::MainWait::Woken::Signal:
            if (!proc::MainWait::isStopSignal(signalNumber)) {
                serveSignal(signalNumber);
                break;
            }
            receiveSignal(signalNumber);
            return;
        case proc::MainWait::Woken::Notified:
            // A message arrived (the check above ends the sleep), or a refused command's
            // failure reply waits to go out.
            publishPass();
            break;
        case proc::MainWait::Woken::Deadline:
            if (Clock::now() >= deadline) {
                return;
            }
            break;  // the watchdog's or the statistics' turn
        }
    }
}

// Only what was there when the step began: under a steady flood the pass must still go on
// to start commands, publish and notice a stop.
void dez_cmd::receivePass() {
    _waitingLimit->report(Clock::now());
    std::size_t left = std::max<std::size_t>(1, _receiveQueue.size());
    while (left-- > 0) {
        std::string text = _receiveQueue.pop();
        if (text.empty()) {
            continue;
        }
        // The daemon's own hello is no message from the server.
        const bool own = !_ownHello.empty() && text == _ownHello;
        bool holdsCommand = false;
        _waitExecQueue.add(std::move(text), &holdsCommand);
        if (own) {
            _ownHello.clear();
        } else {
            stats::StatsCounters::instance().messageTaken(holdsCommand);
        }
    }
}

int32_t dez_cmd::startBound(Clock::time_point now) {
    const int32_t limit = _setting->getIntValue("num_concurrent_exec");
    if (!_wakeOnMessage) {
        // Passes are an interval apart by themselves.
        return limit;
    }
    while (!_recentStarts.empty() && _recentStarts.front().first + _passInterval <= now) {
        _recentStarts.pop_front();
    }
    int64_t started = 0;
    for (const auto& entry : _recentStarts) {
        started += entry.second;
    }
    return static_cast<int32_t>(std::max<int64_t>(0, static_cast<int64_t>(limit) - started));
}

int32_t dez_cmd::choosePass() {
    const std::size_t waiting = _waitExecQueue.size();
    const Clock::time_point now = Clock::now();
    std::vector<ctrl::ExecuteData> chosen;
    const int32_t taken = _waitExecQueue.getExecuteData(chosen, startBound(now));
    if (taken <= 0) {
        return 0;
    }
    if (_wakeOnMessage) {
        _recentStarts.emplace_back(now, taken);
    }
    _logger->info(DEZ_AT("  execution this time / waiting data num -> {} / {}"), taken, waiting);
    for (auto& item : chosen) {
        _executeQueue.push(std::move(item));
    }
    return taken;
}

void dez_cmd::startWorkersPass() {
    for (ctrl::ExecuteData chosen = _executeQueue.pop(); !chosen.message.empty(); chosen = _executeQueue.pop()) {
        startWorker(std::move(chosen));
    }
}

// The worker owns the run mark of a periodic entry: it ends when the command has ended,
// however it ended, or with the job when no thread could be started.
void dez_cmd::startWorker(ctrl::ExecuteData chosen) {
    // Shared, since a job must be copyable; the job, or its drop at a stop, alone uses it.
    auto command = std::make_shared<ctrl::ExecuteData>(std::move(chosen));
    const std::size_t bytes = command->message.size();
    _poolWaitingBytes.fetch_add(bytes);
    // Runs on the stopping main thread, instead of the job.
    auto dropped = [this, command, bytes] {
        _poolWaitingBytes.fetch_sub(bytes);
        answerUnstarted(command->message, command->parsed.get());
    };
    try {
        _workers->run([this, command, bytes] {
            _poolWaitingBytes.fetch_sub(bytes);
            const data::RunMark run = std::move(command->run);
            try {
                executeOrder(_outputQueue, command->message, std::move(command->parsed));
            } catch (const std::exception& e) {
                _logger->error(DEZ_AT("  Exception in executeOrder : {} : message -> {}"), e.what(),
                               command->message);
            }
        }, dropped);
    } catch (const std::system_error& e) {
        _poolWaitingBytes.fetch_sub(bytes);
        _logger->error(DEZ_AT("  cannot start a worker thread : {} : message -> {}"), e.what(),
                       command->message);
        _logger->flush();
        // The command will not run: the server learns it, as for any command refused.
        std::string reply = ctrl::WaitingLimit::unstartedReply(command->message, command->parsed.get());
        if (!reply.empty()) {
            _outputQueue.push(std::move(reply));
        }
    }
}

void dez_cmd::setPublishing(bool open) {
    std::lock_guard<std::mutex> lock(_publishMutex);
    _publishOpen = open;
}

// Called by a worker after it queued its result (waking the main loop for it would cost a
// thread switch per command), by the main loop's pass and wait, and by the teardown.
// Whoever holds the lock publishes until the queue is empty, so a result queued while
// another thread publishes is sent by that thread or by its own caller, never left behind.
void dez_cmd::publishPass() {
    std::lock_guard<std::mutex> lock(_publishMutex);
    if (!_publishOpen) {
        return;
    }
    for (std::string text = _outputQueue.pop(); !text.empty(); text = _outputQueue.pop()) {
        _logger->debug(DEZ_AT("  start Send Data : Send Data -> {}"), text);
        _logger->flush();
        // Counted before it goes: whoever sees the result may already ask for the figures.
        stats::StatsCounters::instance().resultPublished(text);
        const int32_t result = sendToServer(text);
        _logger->debug(DEZ_AT("  end Send Data (MQTT publish) -> {} ({})"),
                       result == 0 ? "success" : "failed", result);
    }
}

void dez_cmd::receiveFromServer(const char* topic, const char* message) {
    const std::size_t size = message != nullptr ? std::strlen(message) : 0;
    // A command too large to be taken is not copied into the log either, beyond its start.
    const std::size_t shown = std::min(size, _waitingLimit->commandBound());
    _logger->info(DEZ_AT("  receive form server : subscribe topic -> {} : message -> {}{}"),
                  topic != nullptr ? topic : "", std::string_view(message != nullptr ? message : "", shown),
                  shown < size ? " ... (" + std::to_string(size) + " bytes)" : std::string());
    if (size == 0) {
        stats::StatsCounters::instance().messageTaken(false);
        return;
    }
    _logger->debug(DEZ_AT("    add Receive Queue"));
    _logger->flush();
    if (topic != nullptr && takeMessage(message, size) && _wakeOnMessage) {
        _wait.notify();
    }
}

// Under the intake lock, so that none slips in after the stop has taken what is left.
bool dez_cmd::takeMessage(const char* message, std::size_t size) {
    std::lock_guard<std::mutex> lock(_intakeMutex);
    if (_intake == Intake::Closed) {
        ++_notTaken;
        return false;
    }
    std::string reply;
    bool taken = false;
    if (!_waitingLimit->admitsSize(message, size, reply)) {
        // Answered without being read as a whole.
    } else if (_intake == Intake::Stopping) {
        reply = ctrl::WaitingLimit::unstartedReply(std::string(message, size), nullptr);
    } else {
        std::string text(message, size);
        taken = _waitingLimit->admits(text, waitingCommands(), reply);
        if (taken) {
            _receiveQueue.push(std::move(text));
        }
    }
    if (!reply.empty()) {
        // Published by the main loop, which this wakes, in the output queue's order; during a
        // stop by the workers or the stop's last publish.
        _outputQueue.push(std::move(reply));
        _wait.notify();
    }
    if (!taken) {
        _waitingLimit->report(Clock::now());
    }
    return taken;
}

// The receive and wait queues, and the commands waiting for a worker thread. Those in the
// execute queue (at most num_concurrent_exec, for the moment of a pass) are left out.
ctrl::WaitingLimit::Waiting dez_cmd::waitingCommands() {
    ctrl::WaitingLimit::Waiting waiting;
    waiting.count = _receiveQueue.size() + _waitExecQueue.size() + _workers->waiting();
    waiting.bytes = _receiveQueue.bytes() + _waitExecQueue.bytes() + _poolWaitingBytes.load();
    return waiting;
}

int32_t dez_cmd::sendToServer(const std::string& text) {
    _logger->info(DEZ_AT("  send to server : publish message -> {}"), text);
    // Accepted while the link is down, a result only waits in the layer's queue: it is not yet
    // sent, and at a stop it never will be (the layer counts it in the log).
    const bool linkUp = _upperConn->getConnectStatus() == 1;
    const int32_t result = _upperConn->dataSender(text);
    _logger->info(DEZ_AT("  publish finish : result -> {}({})"),
                  result != 0 ? "failed" : linkUp ? "success" : "queued", result);
    return result;
}

}  // namespace orvvpp::app
