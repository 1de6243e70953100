// Finding a message's command element; any thread.
#include "wire/CommandElement.h"

#include <utility>

#include "wire/MessageConstants.h"
#include "wire/MessageFormat.h"

namespace orvvpp::wire {

namespace {

bool hasValue(const picojson::object& object, const std::string& key) {
    const auto it = object.find(key);
    return it != object.end() && !it->second.is<picojson::null>();
}

// The "order" array of `message`; null when there is none.
const picojson::array* orderOf(const picojson::value& message) {
    if (!message.is<picojson::object>()) {
        return nullptr;
    }
    const picojson::object& top = message.get<picojson::object>();
    const auto order = top.find(KEY_ORDER);
    if (order == top.end() || !order->second.is<picojson::array>()) {
        return nullptr;
    }
    return &order->second.get<picojson::array>();
}

}  // namespace

// Scans "order" front to back and stops at the first object whose "commandtype" is set and not
// null. For example, [5, {"commandtype":null}, {"commandtype":"x"}] gives index 2, with no later
// entry read.
CommandElement CommandElement::find(const picojson::value& message) {
    CommandElement found;
    const picojson::array* order = orderOf(message);
    if (order == nullptr) {
        return found;
    }
    for (std::size_t i = 0; i < order->size(); ++i) {
        const picojson::value& entry = (*order)[i];
        if (!entry.is<picojson::object>() || !hasValue(entry.get<picojson::object>(), KEY_COMMANDTYPE)) {
            continue;
        }
        const picojson::object& element = entry.get<picojson::object>();
        found._index = i;
        // Only the keys present are copied, so a head may lack "number" or "type". A null value
        // present is copied as it stands.
        for (const std::string* key : {&KEY_COMMANDTYPE, &KEY_NUMBER, &KEY_TYPE}) {
            const auto it = element.find(*key);
            if (it != element.end()) {
                found._head.emplace(*key, it->second);
            }
        }
        const picojson::value& type = element.at(KEY_COMMANDTYPE);
        // A "commandtype" that is a number or an object still marks the command, with kind
        // CMD_UNKNOWN.
        found._kind = type.is<std::string>() ? commandKindOf(type.get<std::string>()) : CMD_UNKNOWN;
        break;
    }
    if (!found.found()) {
        return found;
    }
    // found() holds only when orderOf succeeded, so the message is an object here.
    const picojson::object& top = message.get<picojson::object>();
    if (hasValue(top, KEY_TRACE_ID)) {
        const picojson::value& trace = top.at(KEY_TRACE_ID);
        if (trace.is<std::string>()) {
            found._traceId = trace.get<std::string>();
        } else {
            // A trace_id of null is caught by hasValue and leaves both fields empty.
            found._traceAsSent = trace;
        }
    }
    return found;
}

const picojson::object* CommandElement::in(const picojson::value& message) const {
    const picojson::array* order = orderOf(message);
    // Checks the index again against the tree it is given. A message changed since find, or
    // another one, gives null rather than an index past the array.
    if (!found() || order == nullptr || _index >= order->size() || !(*order)[_index].is<picojson::object>()) {
        return nullptr;
    }
    return &(*order)[_index].get<picojson::object>();
}

bool CommandElement::take(picojson::value& message, picojson::object& element) const {
    if (in(message) == nullptr) {
        return false;
    }
    // in() has checked each type on this path, so these get<> calls match. The entry stays in the
    // array, so no index shifts.
    picojson::value& entry = message.get<picojson::object>()[KEY_ORDER].get<picojson::array>()[_index];
    element = std::move(entry.get<picojson::object>());
    return true;
}

bool CommandElement::answersNothing() const { return _kind == CMD_STOP || _kind == CMD_HELLO_ACK; }

}  // namespace orvvpp::wire
