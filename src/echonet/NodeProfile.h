// Our own node: the node profile (0x0EF001) and the controller (0x05FF01) with their
// properties, answering requests that reach them; immutable after construction, run by the
// ECHONET thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "echonet/Frame.h"

namespace orvvpp::echonet {

class NodeProfile {
public:
    // `uniqueId`: 13 bytes that tell this node from others of the same maker.
    NodeProfile(uint32_t makerCode, const std::vector<uint8_t>& uniqueId);

    // Whether a frame to this object is for one of ours (instance 0 means every instance).
    bool addresses(const Eoj& deoj) const;
    // The answer to a request for one of our objects; nullopt where no answer is due (an
    // answer, a notification, SetI accepted).
    std::optional<Frame> answer(const Frame& request) const;
    // The instance list announcement (INF 0xD5 to the group) with this TID.
    Frame announcement(uint16_t tid) const;
    // The instance list of this node, as 0xD5 and 0xD6 carry it.
    std::vector<uint8_t> instanceList() const;

private:
    using Properties = std::map<uint8_t, std::vector<uint8_t>>;
    const Properties* objectProperties(const Eoj& eoj) const;
    static void addMaps(Properties& properties, const std::vector<uint8_t>& announced);

    Properties _profile;     // immutable after construction
    Properties _controller;  // immutable after construction
};

// 13 bytes from the host's name and the given seed, for the identification number.
std::vector<uint8_t> nodeUniqueId(const std::string& seed);

}  // namespace orvvpp::echonet
