// Command-name lookups, the hello request text and the JSON text of the server message format.
#pragma once

#include <cstdint>
#include <string>

#include <picojson.h>

namespace orvvpp::wire {

// Index (0..6) of `name` in COMMAND_NAMES, exact and case-sensitive; -1 when unknown.
int32_t commandKindOf(const std::string& name);

// COMMAND_NAMES[kind] for 0..6; the empty text for any other kind.
std::string commandNameOf(int32_t kind);

// The hello request that the main loop queues for itself at start; a time-out of
// 1000 ms or more makes it repeat every timeoutMs / 1000 seconds.
std::string makeHelloRequest(int32_t timeoutMs);

// The compact JSON text of `value`, byte for byte what value.serialize() gives.
std::string toJsonText(const picojson::value& value);

// The "values" array of a reply with the one item `item`.
picojson::array oneItem(picojson::object item);

}  // namespace orvvpp::wire
