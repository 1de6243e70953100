// Results and replies to the server: the workers' results, the intake's refusals and the stop's
// failure replies. Runs on the workers, the main loop and the stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <picojson.h>

#include "app/AppContext.h"
#include "ctrl/OutputDataQueue.h"
#include "ctrl/ResultSink.h"

namespace orvvpp::app {

// Results are published one at a time, in the order they came, by the thread that brought
// them (a worker) or by the main loop for what the intake queued; only while the main loop
// runs, since the teardown then deletes the connection. Owned by dez_cmd.
class Publisher : public ctrl::ResultSink {
public:
    using Clock = proc::MainWait::Clock;

    explicit Publisher(AppContext& context) : _ctx(context) {}

    void init() { _queue.init(); }
    // A worker's result, published from its own thread after anything queued before it
    // (waking the main loop for it would cost a thread switch per command). Kept while
    // publishing is closed.
    void publish(std::string text) override;
    // A reply of the network thread, published by the main loop, which the caller wakes.
    void queue(std::string text) { _queue.push(std::move(text)); }
    // Main loop and stop: publishes what was queued.
    void publishPending();
    void setOpen(bool open);

    // Main thread, at a stop: the failure reply for a command that will not run, kept for
    // publishStopReplies.
    void answerUnstarted(const std::string& message, picojson::value* parsed);
    // Publishes the replies answerUnstarted kept, until `deadline`; returns how many could not
    // be published.
    std::size_t publishStopReplies(Clock::time_point deadline);

private:
    // With _mutex held and publishing open: the queued texts, in their order.
    void drainLocked();
    void sendLocked(const std::string& text);
    int32_t sendToServer(const std::string& text);

    AppContext& _ctx;
    std::mutex _mutex;
    bool _open = false;                      // guarded by _mutex
    ctrl::OutputDataQueue _queue;            // guards itself; popped under _mutex only
    std::vector<std::string> _stopReplies;   // main thread only
};

}  // namespace orvvpp::app
