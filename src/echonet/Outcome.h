// What became of one read or write; a plain value handed from the ECHONET thread to its caller.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace orvvpp::echonet {

struct Outcome {
    enum Kind { Ok, DeviceNotFound, EpcNotListed, Timeout, Refused, Overloaded, Stopped, BadRequest };
    Kind kind = Ok;
    std::vector<uint8_t> edt;  // the value read (Ok of a read); empty otherwise
};

// Called exactly once, from the ECHONET thread.
using Done = std::function<void(Outcome)>;

// The failure code the logger's answer carries ("DEVICE_NOT_FOUND"), "" for Ok.
const char* outcomeCode(Outcome::Kind kind);

}  // namespace orvvpp::echonet
