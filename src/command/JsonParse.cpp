// Exception-free JSON parsing for hostile input.
#include "command/JsonParse.h"

#include <exception>
#include <stdexcept>

namespace orvvpp::command {

// Every failure resets out to null, so no partly built value is left; an overflow gets a fixed
// message, and any other exception gets its what() text after a prefix.
std::string parseJson(const std::string& text, picojson::value& out) {
    try {
        std::string err = picojson::parse(out, text);
        if (!err.empty()) {
            out = picojson::value();
        }
        return err;
    } catch (const std::overflow_error&) {
        out = picojson::value();
        return "number out of range";
    } catch (const std::exception& e) {
        out = picojson::value();
        return std::string("cannot parse JSON: ") + e.what();
    }
}

}  // namespace orvvpp::command
