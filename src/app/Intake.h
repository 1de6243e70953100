// Messages taken in from the server; runs on the MQTT layer's network thread.
#pragma once

#include <cstddef>
#include <mutex>

#include "app/AppContext.h"
#include "ctrl/Answers.h"
#include "ctrl/WaitingLimit.h"

namespace orvvpp::app {

// The receive callback's part of the application: each message is logged, then queued for the
// main loop, refused with the failure reply, or counted as not taken. Owned by dez_cmd.
class Intake {
public:
    // What happens to a message: taken; answered with the failure reply during a stop, through
    // the main loop's publisher (Stopping) or, after the stop's last publish, straight into the
    // MQTT layer's outbox until its network thread stops (Closed).
    enum class State { Open, Stopping, Closed };

    Intake(AppContext& context, ctrl::Answers& answers) : _ctx(context), _answers(answers) {}

    // Network thread: one message from the subscribe topic.
    void receiveFromServer(const char* topic, const char* message);
    // Main thread.
    void setState(State state);
    // Main thread, after the session closed: commands that arrived once the intake was closed
    // and whose reply the layer could not take.
    std::size_t notTaken();

private:
    // True when `message` (`size` bytes) went onto the receive queue. Under the intake lock,
    // so that none slips in after the stop has taken what is left.
    bool takeMessage(const char* message, std::size_t size);
    // Commands received and not started, and their bytes: the waiting bounds apply to these.
    ctrl::WaitingLimit::Waiting waitingCommands();

    AppContext& _ctx;
    ctrl::Answers& _answers;
    std::mutex _mutex;
    State _state = State::Closed;  // guarded by _mutex
    std::size_t _notTaken = 0;     // guarded by _mutex
};

}  // namespace orvvpp::app
