// The duty to answer one command taken from the server; travels with its text to whichever
// thread ends it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "wire/CommandElement.h"

namespace orvvpp::data {

// A message that holds a command gets exactly one answer: its result or the failure reply.
// Whatever holds the text of a taken command (a wait-queue entry, a command handed to a worker)
// holds this duty beside it and ends it with answered() or neverAnswerable(). A holder that goes
// with the duty still owed hands its text to settle(), whose fallback sends the failure reply
// and logs an error: a path that forgets the answer still answers, and shows in the log.
// One pointer; a default, moved-from or copied duty owes nothing (a copy of a periodic entry
// is no second message), so the duty cannot be doubled.
class AnswerDue {
public:
    // Where an owed duty ends when its holder goes. Called on the holder's thread.
    class Fallback {
    public:
        virtual ~Fallback() = default;
        // The failure reply for `message`, whose command is `command`, ending the store's
        // record `record` (0: none).
        virtual void unanswered(const std::string& message, const wire::CommandElement& command,
                                std::uint64_t record) noexcept = 0;
    };

    AnswerDue() = default;
    explicit AnswerDue(Fallback* fallback) : _fallback(fallback) {}
    AnswerDue(AnswerDue&& other) noexcept : _fallback(std::exchange(other._fallback, nullptr)) {}
    AnswerDue(const AnswerDue&) noexcept {}
    // Assigning over an owed duty would lose it without its text: swap instead.
    AnswerDue& operator=(AnswerDue&&) = delete;
    AnswerDue& operator=(const AnswerDue&) = delete;
    ~AnswerDue() = default;

    void swap(AnswerDue& other) noexcept { std::swap(_fallback, other._fallback); }
    bool owed() const { return _fallback != nullptr; }
    // Its result or its failure reply went to the publisher.
    void answered() { _fallback = nullptr; }
    // No reply by rule: no command element (counted as malformed), a stop, a hello ack, a hello.
    void neverAnswerable() { _fallback = nullptr; }
    // For the holder, as it lets the text go: a duty still owed ends in the fallback.
    void settle(const std::string& message, const wire::CommandElement& command, std::uint64_t record) noexcept {
        if (Fallback* fallback = std::exchange(_fallback, nullptr)) {
            fallback->unanswered(message, command, record);
        }
    }

private:
    Fallback* _fallback = nullptr;  // null: nothing owed
};

}  // namespace orvvpp::data
