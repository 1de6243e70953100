// Failure codes of the outcomes; no state, any thread.
#include "echonet/Outcome.h"

namespace orvvpp::echonet {

const char* outcomeCode(Outcome::Kind kind) {
    switch (kind) {
        // Ok has no failure code, so it maps to the empty string.
        case Outcome::Ok: return "";
        case Outcome::DeviceNotFound: return "DEVICE_NOT_FOUND";
        case Outcome::EpcNotListed: return "EPC_NOT_LISTED";
        case Outcome::Timeout: return "TIMEOUT";
        case Outcome::Refused: return "SNA";
        case Outcome::Overloaded: return "OVERLOADED";
        case Outcome::Stopped: return "STOPPED";
        case Outcome::BadRequest: return "BAD_VALUE";
    }
    // Reached only for a value outside the enumerators; the switch has no default, so a new
    // enumerator left out of it can be flagged by the compiler.
    return "UNKNOWN";
}

}  // namespace orvvpp::echonet
