// What an answer that matched a request in flight says; no state, run by the ECHONET thread.
#pragma once

#include <netinet/in.h>

#include <array>
#include <optional>
#include <utility>

#include "echonet/DeviceTable.h"
#include "echonet/Frame.h"
#include "echonet/Job.h"

namespace orvvpp::echonet {

class AnswerReader {
public:
    // What a found object is asked: maker code, serial, Get and Set property maps.
    static constexpr std::array<uint8_t, 4> PROBED{0x8A, 0x8D, 0x9F, 0x9E};

    // Ok or Refused for an answer to the job; BadRequest for a frame with the right TID that
    // does not answer what was asked (another service, another EPC, a read without a value):
    // such a frame is not taken.
    static Outcome::Kind judge(const Job& job, const Frame& frame);
    // The key and entry of an object from its answer to the probe; nullopt without a maker code.
    static std::optional<std::pair<DeviceKey, DeviceEntry>> probed(in_addr_t address, const Eoj& eoj,
                                                                  const Frame& frame);
};

}  // namespace orvvpp::echonet
