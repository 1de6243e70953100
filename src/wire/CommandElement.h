// Which entry of a server message is its command, and what its failure reply needs. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <picojson.h>

namespace orvvpp::wire {

// The command element of a message is the first entry of "order" that is an object with a
// "commandtype" other than null. Entries before it that are no such object are passed over;
// entries after it are never read, so none of them can change what it does. Found once, where
// the message is parsed, and handed on with it: the schedule, the factory, the failure reply
// and the statistics all read this one answer. A value; copies are independent.
class CommandElement {
public:
    static constexpr std::size_t NONE = SIZE_MAX;

    // Looks for it in a parsed message; never throws.
    static CommandElement find(const picojson::value& message);

    CommandElement() = default;

    // The message holds a command.
    bool found() const { return _index != NONE; }
    // Its place in "order"; NONE when there is none.
    std::size_t index() const { return _index; }
    // The element in `message`, the tree find read (or a copy of it); null when there is none.
    const picojson::object* in(const picojson::value& message) const;
    // Moves the element out of `message`, the tree find read; false when there is none.
    bool take(picojson::value& message, picojson::object& element) const;
    // wire::CMD_* of its "commandtype"; CMD_UNKNOWN for a name or a value that names none.
    int32_t kind() const { return _kind; }
    // A stop or a hello ack: answered by no message, ever.
    bool answersNothing() const;
    // Its "commandtype", "number" and "type", copied: what its failure reply echoes.
    const picojson::object& head() const { return _head; }
    // The message's "trace_id" when it is a text.
    const std::string& traceId() const { return _traceId; }
    // The "trace_id" when it is some other value than a text or null (then echoed as sent);
    // null otherwise.
    const picojson::value& traceAsSent() const { return _traceAsSent; }

private:
    std::size_t _index = NONE;
    int32_t _kind = -1;
    picojson::object _head;
    std::string _traceId;
    picojson::value _traceAsSent;
};

}  // namespace orvvpp::wire
