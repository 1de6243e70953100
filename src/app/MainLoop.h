// The main loop: passes that take the received messages, start the due commands and publish,
// and the sleep between them. Runs on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "app/AppContext.h"
#include "app/Intake.h"
#include "app/Publisher.h"
#include "ctrl/Answers.h"
#include "ctrl/ExecuteData.h"
#include "proc/MemoryTrim.h"

namespace orvvpp::app {

// What the main loop asks of the lifecycle while it sleeps: the signals.
class SignalHooks {
public:
    virtual ~SignalHooks() = default;
    // Hands a signal that a handler recorded to the two calls below; true once stopping.
    virtual bool stopRequested() = 0;
    // SIGHUP, SIGUSR1 or SIGUSR2.
    virtual void serveSignal(int signalNumber) = 0;
    // SIGINT or SIGTERM.
    virtual void receiveSignal(int signalNumber) = 0;
};

// Owned by dez_cmd; main thread only.
class MainLoop {
public:
    using Clock = proc::MainWait::Clock;
    // With the store, a message is recorded as it comes unless a pass is due within this long.
    static constexpr std::chrono::milliseconds RECORD_AHEAD{5};

    MainLoop(AppContext& context, Intake& intake, Publisher& publisher, ctrl::Answers& answers, SignalHooks& signals)
        : _ctx(context), _intake(intake), _publisher(publisher), _answers(answers), _signals(signals) {}

    // Queues the daemon's own hello, waits setting_wait, then runs passes until a stop.
    void run();

    // Reload: the live settings that the loop copied.
    void setPassInterval(std::chrono::milliseconds interval) { _passInterval = interval; }
    // The stop: the messages that no pass took get the failure reply, kept for the stop's publish.
    void answerUntaken();
    // Starts counted under the old rule would hold the next passes back.
    void forgetRecentStarts() { _recentStarts.clear(); }

private:
    // Sleeps until `deadline`. Ends early on a stop signal and, with `messageEnds`, when a
    // server message is waiting.
    void sleepUntil(Clock::time_point deadline, bool messageEnds);
    // When the next pass is due.
    Clock::time_point nextPassAt();
    // How many commands this pass may start: with wake_on_message, passes come at any time,
    // so the starts of the last execute_wait_interval count against num_concurrent_exec.
    int32_t startBound(Clock::time_point now);
    void receivePass();
    // Hands the due commands straight to the pool; returns how many it chose.
    int32_t startPass();
    void startWorker(ctrl::ExecuteData chosen);

    AppContext& _ctx;
    Intake& _intake;
    Publisher& _publisher;
    ctrl::Answers& _answers;
    SignalHooks& _signals;
    std::string _ownHello;  // the hello queued by run, until taken
    bool _serving = false;  // past setting_wait: the passes run
    proc::MemoryTrim _memoryTrim;
    Clock::duration _passInterval{};
    std::deque<std::pair<Clock::time_point, int32_t>> _recentStarts;
};

}  // namespace orvvpp::app
