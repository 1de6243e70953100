// The one parse helper for JSON from outside (server messages, the settings file).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <picojson.h>

namespace orvvpp::wire {

// Parses `text` into `out`. Returns the empty text on success, otherwise a non-empty
// error text. Never throws: picojson throws for numbers beyond the double range
// (1e400), and such a text is rejected like any text that is not JSON.
std::string parseJson(const std::string& text, picojson::value& out);

// What a reply to a message needs, read from a text too large to be parsed as a whole: the
// members named in `keys` of the top-level object and of the first objects of its array
// `list` (itself one of `keys`), and that array. Texts are cut at `maxText` bytes; every other
// member kept is kept whole, objects and arrays too, up to a bound on the values kept, so that
// a trace id that is no text is echoed as sent and a command type that is no text still makes
// a command. Everything else is read past without being kept, so the result stays small
// whatever the text holds. Same return as parseJson.
std::string parseJsonSkeleton(const char* text, std::size_t size, const std::vector<std::string>& keys,
                              const std::string& list, std::size_t maxText, picojson::value& out);

}  // namespace orvvpp::wire
