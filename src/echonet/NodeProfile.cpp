// Our node's objects and their answers; immutable after construction, run by the ECHONET thread.
#include "echonet/NodeProfile.h"

#include <unistd.h>

#include <functional>
#include <string>

#include "echonet/PropertyMap.h"

namespace orvvpp::echonet {

namespace {

constexpr std::size_t UNIQUE_ID_BYTES = 13;

// Packs the low 24 bits big-endian and drops anything above them; for example, 0x123456 gives
// {0x12, 0x34, 0x56}.
std::vector<uint8_t> threeBytes(uint32_t value) {
    return {static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// The answer service to a request service, and the refusal.
struct Reply {
    uint8_t ok;
    uint8_t sna;
};

// A zero success code means no success answer is ever sent, only the refusal. Any service not
// listed, such as an answer or a notification, gets nullopt, so `answer` stays silent for it.
std::optional<Reply> replyFor(uint8_t esv) {
    switch (esv) {
        case GET: return Reply{GET_RES, GET_SNA};
        case SETC: return Reply{SET_RES, SETC_SNA};
        case SETI: return Reply{0, SETI_SNA};
        case INF_REQ: return Reply{INF, INF_SNA};
        case SETGET: return Reply{SETGET_RES, SETGET_SNA};
        default: return std::nullopt;
    }
}

}  // namespace

NodeProfile::NodeProfile(uint32_t makerCode, const std::vector<uint8_t>& uniqueId) {
    // The id is one prefix byte, the three maker bytes and then `uniqueId`, sized to 17 bytes. A
    // 13-byte unique id fills it exactly (1 + 3 + 13), a shorter one is padded with zeros, and a
    // longer one is cut.
    std::vector<uint8_t> id{0xFE};
    const auto maker = threeBytes(makerCode);
    id.insert(id.end(), maker.begin(), maker.end());
    id.insert(id.end(), uniqueId.begin(), uniqueId.end());
    id.resize(17, 0);
    const std::vector<uint8_t> instances = instanceList();

    _profile[0x80] = {0x30};
    _profile[0x82] = {0x01, 0x0D, 0x01, 0x00};  // version 1.13, the specified message format
    _profile[0x83] = id;
    _profile[0x8A] = maker;
    _profile[0xD3] = {0x00, 0x00, 0x01};
    _profile[0xD4] = {0x00, 0x02};  // the controller's class and the node profile's own
    _profile[0xD5] = instances;
    _profile[0xD6] = instances;
    _profile[0xD7] = {0x01, 0x05, 0xFF};
    // Both objects get their maps last, so that the Get map lists every property set above.
    addMaps(_profile, {0x80, 0xD5});

    _controller[0x80] = {0x30};
    _controller[0x81] = {0x00};
    _controller[0x82] = {0x00, 0x00, 0x52, 0x01};  // release R, revision 1
    _controller[0x83] = id;
    _controller[0x88] = {0x42};
    _controller[0x8A] = maker;
    addMaps(_controller, {0x80});
}

// The Get map is built from the keys present before the three maps are stored, with 0x9D, 0x9E and
// 0x9F added by hand so that the maps list themselves. The Set map is always empty because no
// property here can be set.
void NodeProfile::addMaps(Properties& properties, const std::vector<uint8_t>& announced) {
    PropertyMap get;
    for (const auto& entry : properties) {
        get.add(entry.first);
    }
    for (uint8_t epc : {0x9D, 0x9E, 0x9F}) {
        get.add(epc);
    }
    properties[0x9D] = PropertyMap(announced).encode();
    properties[0x9E] = PropertyMap().encode();
    properties[0x9F] = get.encode();
}

std::vector<uint8_t> NodeProfile::instanceList() const {
    return {0x01, 0x05, 0xFF, 0x01};
}

bool NodeProfile::addresses(const Eoj& deoj) const {
    return objectProperties(deoj) != nullptr;
}

// Instance 0 matches either object, as does instance 1. Any other instance or class gives nullptr,
// which makes `addresses` false and `answer` silent.
const NodeProfile::Properties* NodeProfile::objectProperties(const Eoj& eoj) const {
    const bool anyInstance = eoj.instance == 0;
    if (eoj.classCode() == NODE_PROFILE_CLASS && (anyInstance || eoj.instance == 1)) {
        return &_profile;
    }
    if (eoj.classCode() == 0x05FF && (anyInstance || eoj.instance == 1)) {
        return &_controller;
    }
    return nullptr;
}

std::optional<Frame> NodeProfile::answer(const Frame& request) const {
    const Properties* properties = objectProperties(request.deoj);
    const auto reply = replyFor(request.esv);
    if (properties == nullptr || !reply) {
        return std::nullopt;
    }
    Frame out;
    out.tid = request.tid;
    // The answer always names instance 1 as its source, even when the request was sent to instance
    // 0.
    out.seoj = Eoj{request.deoj.group, request.deoj.cls, 1};
    out.deoj = request.seoj;
    bool refused = false;
    // For Get and INF_REQ, a known EPC comes back with its stored value. An unknown one comes back
    // with empty data and turns the whole answer into the refusal service.
    const bool reading = request.esv == GET || request.esv == INF_REQ;
    // Nothing of ours can be set: every Set property comes back as it was sent.
    for (const auto& asked : request.properties) {
        const auto it = properties->find(asked.epc);
        if (reading && it != properties->end()) {
            out.properties.push_back({asked.epc, it->second});
        } else {
            out.properties.push_back(reading ? Property{asked.epc, {}} : asked);
            refused = true;
        }
    }
    // Each Get of a SetGet is answered like a Get. Since the Set list is always refused, a SetGet
    // always ends as SETGET_SNA.
    if (Frame::isSetGet(request.esv)) {
        for (const auto& asked : request.getProperties) {
            const auto it = properties->find(asked.epc);
            out.getProperties.push_back({asked.epc, it != properties->end() ? it->second : std::vector<uint8_t>{}});
            refused = refused || it == properties->end();
        }
    }
    if (!refused && reply->ok == 0) {
        return std::nullopt;  // SetI accepted has no answer; ours never is
    }
    // One missing or refused property is enough to send the refusal service for the whole frame.
    // For example, a Get of 0x80 and 0xE0 returns 0x80's value, an empty 0xE0 and GET_SNA.
    out.esv = refused ? reply->sna : reply->ok;
    return out;
}

// The instance list is sent from the node profile to the node profile with INF. The caller chooses
// the TID and the destination address.
Frame NodeProfile::announcement(uint16_t tid) const {
    Frame frame;
    frame.tid = tid;
    frame.seoj = Eoj::fromCode(NODE_PROFILE);
    frame.deoj = Eoj::fromCode(NODE_PROFILE);
    frame.esv = INF;
    frame.properties.push_back({0xD5, instanceList()});
    return frame;
}

// The 13 bytes come from one hash of host name, "/", and seed, taken low byte first. Once the
// shifted hash runs out (is zero), it is rehashed with the current length mixed in, so all 13
// bytes are filled even though a hash is fewer bytes.
std::vector<uint8_t> nodeUniqueId(const std::string& seed) {
    char host[256] = {};
    // Passing one byte less than the zeroed buffer leaves a terminating zero even if the name is
    // cut. A failed call leaves an empty name.
    gethostname(host, sizeof host - 1);
    std::vector<uint8_t> id;
    std::size_t hash = std::hash<std::string>{}(std::string(host) + "/" + seed);
    while (id.size() < UNIQUE_ID_BYTES) {
        id.push_back(static_cast<uint8_t>(hash));
        hash = hash >> 8 ? hash >> 8 : std::hash<std::size_t>{}(hash + id.size());
    }
    return id;
}

}  // namespace orvvpp::echonet
