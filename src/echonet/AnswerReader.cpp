// Reading the answers to reads, writes and probes; no state, run by the ECHONET thread.
#include "echonet/AnswerReader.h"

namespace orvvpp::echonet {

namespace {

constexpr uint8_t EPC_MAKER = 0x8A;
constexpr uint8_t EPC_SERIAL = 0x8D;
constexpr uint8_t EPC_GET_MAP = 0x9F;
constexpr uint8_t EPC_SET_MAP = 0x9E;
// A maker code is three bytes; an answer of any other length is not learned.
constexpr std::size_t MAKER_BYTES = 3;

}  // namespace

Outcome::Kind AnswerReader::judge(const Job& job, const Frame& frame) {
    // A probe asks four EPCs at once, and a Get_SNA may still carry some of them, so both count as
    // Ok here and probed decides by the maker code.
    if (job.kind == Job::Probe) {
        return frame.esv == GET_RES || frame.esv == GET_SNA ? Outcome::Ok : Outcome::BadRequest;
    }
    // A write must be answered with Set_Res or SetC_SNA and a read with Get_Res or Get_SNA, each
    // with exactly the one EPC asked; a read answered with two properties is BadRequest.
    const uint8_t ok = job.kind == Job::Write ? SET_RES : GET_RES;
    const uint8_t sna = job.kind == Job::Write ? SETC_SNA : GET_SNA;
    if ((frame.esv != ok && frame.esv != sna) || frame.properties.size() != 1 ||
        frame.properties.front().epc != job.epc) {
        return Outcome::BadRequest;
    }
    if (frame.esv == sna) {
        return Outcome::Refused;
    }
    // A value read is never empty; a Get_Res without one is not an answer to trust.
    return job.kind == Job::Read && frame.properties.front().edt.empty() ? Outcome::BadRequest : Outcome::Ok;
}

std::optional<std::pair<DeviceKey, DeviceEntry>> AnswerReader::probed(in_addr_t address, const Eoj& eoj,
                                                                      const Frame& frame) {
    const Property* maker = frame.find(EPC_MAKER);
    if (maker == nullptr || maker->edt.size() != MAKER_BYTES) {
        return std::nullopt;
    }
    const Property* serial = frame.find(EPC_SERIAL);
    DeviceKey key;
    key.eoj = eoj.code();
    // Big-endian: edt bytes 00 00 05 give maker 0x000005.
    key.maker = (uint32_t{maker->edt[0]} << 16) | (uint32_t{maker->edt[1]} << 8) | maker->edt[2];
    // Without a serial in the answer, the key has an empty serial.
    key.serial = serial ? DeviceKey::normalSerial(std::string(serial->edt.begin(), serial->edt.end())) : "";
    DeviceEntry entry;
    entry.address = address;
    entry.eoj = eoj;
    // An absent map leaves the entry's map nullopt, so nothing is refused for it.
    if (const Property* map = frame.find(EPC_GET_MAP)) {
        entry.getMap = PropertyMap::decode(map->edt);
    }
    if (const Property* map = frame.find(EPC_SET_MAP)) {
        entry.setMap = PropertyMap::decode(map->edt);
    }
    return std::make_pair(key, entry);
}

}  // namespace orvvpp::echonet
