// The one parse helper for JSON from outside (server messages, the settings file).
#pragma once

#include <string>

#include <picojson.h>

namespace orvvpp::command {

// Parses `text` into `out`. Returns the empty text on success, otherwise a non-empty
// error text. Never throws: picojson throws for numbers beyond the double range
// (1e400), and such a text is rejected like any text that is not JSON.
std::string parseJson(const std::string& text, picojson::value& out);

}  // namespace orvvpp::command
