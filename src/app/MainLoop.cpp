// The main loop: passes and the sleep between them; main thread.
#include "app/MainLoop.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "ctrl/CommandRunner.h"
#include "stats/StatsCounters.h"
#include "wire/CommandElement.h"
#include "wire/JsonParse.h"
#include "wire/LogLocation.h"
#include "wire/MessageFormat.h"

namespace orvvpp::app {

void MainLoop::run() {
    auto& log = *_ctx.logger;
    log.info(DEZ_AT("    !!!!! create hello message and add receive queue !!!!!"));
    log.flush();
    _ownHello = wire::makeHelloRequest(_ctx.setting->number(data::keys::ack_timeout));
    _ctx.receiveQueue.push(std::string(_ownHello));
    log.info(DEZ_AT("  === Waiting to receive instructions from the server ==="));
    log.flush();

    const int32_t settingWait = _ctx.setting->number(data::keys::setting_wait);
    _ctx.phase = "waiting setting_wait (" + std::to_string(settingWait) + " ms)";
    _ctx.systemd.ready(_ctx.phase);
    sleepUntil(Clock::now() + std::chrono::milliseconds(std::max<int32_t>(0, settingWait)), false);
    _ctx.phase = _ctx.servingStatus();
    _ctx.systemd.statusIfChanged(_ctx.statusText());
    _passInterval =
        std::chrono::milliseconds(_ctx.setting->number(data::keys::execute_wait_interval));
    _publisher.setOpen(true);
    _serving = true;
    if (_ctx.store) {
        receivePass();  // the commands that came during setting_wait: on disk now too
    }
    while (!_signals.stopRequested()) {
        sleepUntil(nextPassAt(), _ctx.wakeOnMessage);
        receivePass();
        const int32_t started = startPass();
        _publisher.publishPending();
        const bool quiet =
            _ctx.workers->busy() == 0 && _ctx.workers->waiting() == 0 && _ctx.receiveQueue.isEmpty();
        _memoryTrim.afterPass(static_cast<std::size_t>(std::max<int32_t>(0, started)), quiet, Clock::now());
    }
    // No new command from here on; the teardown lets the running ones finish.
    _intake.setState(Intake::State::Stopping);
    log.info(DEZ_AT("  === exit main proc === "));
    log.flush();
}

// With wake_on_message a message ends the sleep by itself, so the timer only has to bring a
// pass when a waiting entry may be due: at the usual interval while one is (it may be held
// back by the start bound), at the next whole second while entries wait (they come due on
// whole seconds), and not at all while nothing waits. An idle daemon then stays asleep.
MainLoop::Clock::time_point MainLoop::nextPassAt() {
    const Clock::time_point now = Clock::now();
    const Clock::time_point cadence = now + _passInterval;
    if (!_ctx.wakeOnMessage) {
        return cadence;
    }
    const ctrl::WaitExecDataQueue::Pending pending = _ctx.waitExecQueue.pending();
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

void MainLoop::sleepUntil(Clock::time_point deadline, bool messageEnds) {
    for (;;) {
        // The watchdog is fed from this wait only, so a main loop that stops coming back here
        // is restarted by systemd.
        _ctx.systemd.pingWatchdogIfDue();
        _ctx.stats.reportIfDue(Clock::now());
        if (_ctx.systemd.isEnabled()) {
            _ctx.systemd.statusIfChanged(_ctx.statusText());
        }
        if (_signals.stopRequested() || (messageEnds && !_ctx.receiveQueue.isEmpty())) {
            return;
        }
        // When idle, the next ping is the only extra wake-up.
        const Clock::time_point wake = std::min({deadline, _ctx.systemd.nextWatchdog(), _ctx.stats.nextReport()});
        if (!_ctx.wait.isOpen()) {
            // Without the wait (its set-up failed) only the signal handler is left: poll it.
            if (Clock::now() >= deadline) {
                return;
            }
            std::this_thread::sleep_for(std::clamp<Clock::duration>(wake - Clock::now(), Clock::duration::zero(),
                                                                    std::chrono::milliseconds(10)));
            continue;
        }
        int signalNumber = 0;
        switch (_ctx.wait.waitUntil(wake, signalNumber)) {
        case proc::MainWait::Woken::Signal:
            if (!proc::MainWait::isStopSignal(signalNumber)) {
                _signals.serveSignal(signalNumber);
                break;
            }
            _signals.receiveSignal(signalNumber);
            return;
        case proc::MainWait::Woken::Notified:
            // A message arrived (the check above ends the sleep), or a refused command's
            // failure reply waits to go out. With the store, a command's record is written now,
            // not at the next pass: the broker has had its PUBACK, and until the record is on
            // disk a crash loses the command without a trace. It still starts at the pass. A pass
            // due within RECORD_AHEAD records it anyway, in one commit with the others.
            if (_ctx.store && _serving && !messageEnds && deadline - Clock::now() > RECORD_AHEAD) {
                receivePass();
            }
            _publisher.publishPending();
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
void MainLoop::receivePass() {
    _ctx.waitingLimit->report(Clock::now());
    std::size_t left = std::max<std::size_t>(1, _ctx.receiveQueue.size());
    std::vector<store::CommandRecord> records;
    while (left-- > 0) {
        std::string text = _ctx.receiveQueue.pop();
        if (text.empty()) {
            continue;
        }
        // The daemon's own hello is no message from the server.
        const bool own = !_ownHello.empty() && text == _ownHello;
        bool holdsCommand = false;
        std::string rejected;
        store::CommandRecord record;
        if (_ctx.store && !own) {
            record.id = _ctx.store->newRecordId();
            record.text = text;
        }
        bool recorded = false;
        // From here on the message cannot end without its answer, or without being counted
        // as one that gets none.
        data::AnswerDue answer(own ? nullptr : &_answers);
        wire::CommandElement command;
        _ctx.waitExecQueue.add(std::move(text), &holdsCommand, &rejected, record.id, &recorded, &answer, &command);
        if (recorded) {
            records.push_back(std::move(record));
        }
        if (own) {
            _ownHello.clear();
        } else {
            stats::StatsCounters::instance().messageTaken(holdsCommand);
        }
        // Rejected (a bad period, a write with a period, a command type that is no text), the duty
        // came back with the text: the server learns at once instead of waiting out its time-out.
        if (answer.owed()) {
            _answers.fail(ctrl::Answers::End::rejected, command, 0, &answer);
        }
    }
    if (_ctx.store) {
        // On disk before startPass may start them; a stop in the same pass forgets them after.
        _ctx.store->recordCommands(std::move(records), [this] { _ctx.systemd.pingWatchdogIfDue(); });
        std::vector<std::uint64_t> forgotten = _ctx.waitExecQueue.takeForgottenRecords();
        if (!forgotten.empty()) {
            _ctx.store->forgetCommands(std::move(forgotten));
        }
    }
    // After the records: the answer of a command recorded in this pass ends its record.
    // A stop that names a command still waiting for its first run ends it before it ran.
    for (ctrl::ExecuteData& stopped : _ctx.waitExecQueue.takeStopped()) {
        _answers.fail(ctrl::Answers::End::stopped, stopped.command, stopped.record, &stopped.answer);
    }
}

// Counted as taken like the messages a pass takes, so that the stop's last report counts every
// command it answered.
void MainLoop::answerUntaken() {
    for (std::string text = _ctx.receiveQueue.pop(); !text.empty(); text = _ctx.receiveQueue.pop()) {
        if (text == _ownHello) {
            continue;
        }
        picojson::value parsed;
        const wire::CommandElement command =
            wire::parseJson(text, parsed).empty() ? wire::CommandElement::find(parsed) : wire::CommandElement();
        _answers.fail(ctrl::Answers::End::unstarted, command);
        stats::StatsCounters::instance().messageTaken(command.found());
    }
}

int32_t MainLoop::startBound(Clock::time_point now) {
    const int32_t limit = _ctx.setting->number(data::keys::num_concurrent_exec);
    if (!_ctx.wakeOnMessage) {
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

int32_t MainLoop::startPass() {
    const std::size_t waiting = _ctx.waitExecQueue.size();
    const Clock::time_point now = Clock::now();
    std::vector<ctrl::ExecuteData> chosen;
    const int32_t taken = _ctx.waitExecQueue.getExecuteData(chosen, startBound(now));
    if (taken <= 0) {
        return 0;
    }
    if (_ctx.wakeOnMessage) {
        _recentStarts.emplace_back(now, taken);
    }
    _ctx.logger->info(DEZ_AT("  execution this time / waiting data num -> {} / {}"), taken, waiting);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        _ctx.logger->debug(DEZ_AT("  exec que : add Execute Quere"));
    }
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        _ctx.logger->debug(DEZ_AT("  exec que : have Execute Data cnt -> {}"), chosen.size() - i);
        startWorker(std::move(chosen[i]));
    }
    return taken;
}

// The worker owns the run mark of a periodic entry: it ends when the command has ended,
// however it ended, or with the job when no thread could be started.
void MainLoop::startWorker(ctrl::ExecuteData chosen) {
    // Shared, since a job must be copyable; the job, or its drop at a stop, alone uses it.
    auto command = std::make_shared<ctrl::ExecuteData>(std::move(chosen));
    const std::size_t bytes = command->message.size();
    _ctx.poolWaitingBytes.fetch_add(bytes);
    // Runs on the stopping main thread, instead of the job.
    auto dropped = [this, command, bytes] {
        _ctx.poolWaitingBytes.fetch_sub(bytes);
        _answers.fail(ctrl::Answers::End::unstarted, command->command, command->record, &command->answer);
    };
    try {
        _ctx.workers->run(
            [this, command, bytes] {
                _ctx.poolWaitingBytes.fetch_sub(bytes);
                const data::RunMark run = std::move(command->run);
                RecordedSink sink(_answers, command->record, &command->answer);
                bool ran = false;
                try {
                    ran = ctrl::CommandRunner(*_ctx.setting, _ctx.logger)
                              .run(command->message, std::move(command->parsed), sink);
                } catch (const std::exception& e) {
                    _ctx.logger->error(DEZ_AT("  Exception in executeOrder : {} : message -> {}"), e.what(),
                                       command->message);
                }
                if (!ran) {
                    // Made or run, it gave no result: its failure reply ends the record.
                    _answers.fail(ctrl::Answers::End::failed, command->command, sink.unanswered(), &command->answer);
                } else if (command->answer.owed()) {
                    // A path that neither answered nor said why: the desk's safety net.
                    command->answer.settle(command->message, command->command, sink.unanswered());
                } else {
                    // A command that ended without a result leaves nothing to answer at a restart.
                    _publisher.forget(sink.unanswered());
                }
            },
            dropped);
    } catch (const std::system_error& e) {
        _ctx.poolWaitingBytes.fetch_sub(bytes);
        _ctx.logger->error(DEZ_AT("  cannot start a worker thread : {} : message -> {}"), e.what(),
                           command->message);
        _ctx.logger->flush();
        // The command will not run: the server learns it, as for any command that cannot.
        _answers.fail(ctrl::Answers::End::refused, command->command, command->record, &command->answer);
    }
}

}  // namespace orvvpp::app
