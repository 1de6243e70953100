// The one desk for the answer of every command taken from the server. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "data/AnswerDue.h"
#include "wire/CommandElement.h"

namespace orvvpp::ctrl {

// A message with a command element gets exactly one answer: its result or its failure reply.
// Every path that ends a taken message comes here (a refusal at the door, a command its analysis
// rejected, one a stop message removed, one the stop leaves unstarted, one that failed before its
// result, its result, a holder that forgot it), and nowhere else is a failure reply made or an
// answer sent. The paths stay thin: a new one cannot forget the rule, since it has no other way to
// end a command. Owned by dez_cmd; holds nothing that changes, the outlet guards itself.
class Answers : public data::AnswerDue::Fallback {
public:
    // Where the answers go: the application's publisher, with the store behind it when there is
    // one. Each call takes the store's record `record` (0: none) that the answer ends.
    class Outlet {
    public:
        virtual ~Outlet() = default;
        // Published from the calling thread (a worker), after what waits before it.
        virtual void sendNow(std::string text, std::uint64_t record) = 0;
        // Published by the main loop, which this wakes (from the network thread or the main loop).
        virtual void sendLater(std::string text, std::uint64_t record) = 0;
        // Main thread, at a stop: kept for the stop's last publish.
        virtual void sendAtStop(std::string text, std::uint64_t record) = 0;
        // The record ends without an answer: the message has none by rule.
        virtual void forget(std::uint64_t record) = 0;
        // Network thread, inside the receive function, once the stop has closed publishing:
        // straight into the MQTT layer's outbox. True when the layer took it.
        virtual bool sendStraight(std::string text) = 0;
    };

    // How a taken command ends without its result; each has its way out and its log line.
    enum class End {
        refused,    // refused at the door during a stop, or no thread to run it: no line of its own
        rejected,   // its analysis refused it (a bad period, a write with a period)
        stopped,    // a stop message removed it before its first run
        unstarted,  // the daemon stops before it ran: kept for the stop's publish
        failed,     // its command could not be made or could not give its result: on the worker
        cutOff,     // the store found it unanswered after a restart
    };

    explicit Answers(Outlet& outlet) : _outlet(outlet) {}

    // The failure reply of a message's command: empty when it has none, for a stop and a hello
    // ack, and, unless `answersHello`, for a hello (the daemon makes its own). Never throws.
    static std::string failureReply(const wire::CommandElement& command, bool answersHello = true);
    // The same for a message that comes as text; `holdsCommand`, when given, tells whether it
    // has a command element.
    static std::string failureReply(const std::string& message, bool answersHello = true,
                                    bool* holdsCommand = nullptr);

    // A command's result, from the worker that ran it; ends `due` (may be null).
    void result(std::string text, std::uint64_t record, data::AnswerDue* due);
    // A command that ends without its result (`message`: its text, named by some log lines).
    // Sends its failure reply, or forgets its record when it has none by rule, and ends `due`
    // (may be null). True when a reply went out.
    bool fail(End why, const wire::CommandElement& command, std::uint64_t record = 0,
              data::AnswerDue* due = nullptr, const std::string& message = std::string());
    // A failure reply that the bounds made for a message they refused at the door.
    void refusal(std::string reply);
    // Network thread: a message that arrived after the stop's last publish. The layer has
    // acknowledged it to the broker, which will not send it again, so it still gets its failure
    // reply, straight into the layer's outbox. `reply` is that reply (empty: the message has
    // none). False when the layer could not take it.
    bool atClose(std::string reply);
    // data::AnswerDue::Fallback, on the thread of the holder: a path let a taken command go
    // without its answer. Answered all the same, with an error line.
    void unanswered(const std::string& message, const wire::CommandElement& command,
                    std::uint64_t record) noexcept override;

private:
    Outlet& _outlet;
};

}  // namespace orvvpp::ctrl
