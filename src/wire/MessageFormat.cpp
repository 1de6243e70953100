// Command-name lookups, the hello request that the daemon sends itself at start, JSON texts.
#include "wire/MessageFormat.h"

#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "wire/MessageConstants.h"

namespace orvvpp::wire {

namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

bool isNamedKind(int32_t kind) { return kind >= CMD_HELLO && kind <= CMD_SEND_DEVICE; }

}  // namespace

int32_t commandKindOf(const std::string& name) {
    for (int32_t kind = CMD_HELLO; isNamedKind(kind); ++kind) {
        if (COMMAND_NAMES[kind] == name) {
            return kind;
        }
    }
    return CMD_UNKNOWN;
}

std::string commandNameOf(int32_t kind) { return isNamedKind(kind) ? COMMAND_NAMES[kind] : std::string(); }

std::string makeHelloRequest(int32_t timeoutMs) {
    // Below one second the hello is sent once; otherwise it repeats until a hello ack.
    const std::string period = timeoutMs < 1000 ? quoted(PERIOD_ONESHOT) : std::to_string(timeoutMs / 1000);
    const std::string hello = quoted(commandNameOf(CMD_HELLO));
    return "{ " + quoted(KEY_ORDER) + ": [ { " + quoted(KEY_TYPE) + ": " + hello + ", " + quoted(KEY_COMMANDTYPE) +
           ": " + hello + ", " + quoted(KEY_COMMAND) + ": \"\", " + quoted(KEY_PERIOD) + ": " + period + " } ] }";
}

std::string toJsonText(const picojson::value& value) {
    // picojson writes character by character; into std::string each one is a call into the
    // library, into fmt's buffer (on the stack up to its inline size) an inlined store.
    fmt::memory_buffer text;
    value.serialize(std::back_inserter(text));
    return fmt::to_string(text);
}

picojson::array oneItem(picojson::object item) {
    picojson::array values;
    values.emplace_back(std::move(item));
    return values;
}

}  // namespace orvvpp::wire
