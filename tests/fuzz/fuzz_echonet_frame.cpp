// Fuzz target: the ECHONET Lite frames that any node on the LAN may send. A datagram either
// parses, and then builds back into the very bytes the parser read, or is refused with a
// cause; the maps and instance lists in its values are read without reading past them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "echonet/AnswerReader.h"
#include "echonet/Discovery.h"
#include "echonet/Frame.h"
#include "echonet/PropertyMap.h"

using namespace orvvpp::echonet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Frame frame;
    ParseError error = ParseError::None;
    if (!Frame::parse(data, size, frame, error)) {
        if (error == ParseError::None || !frame.properties.empty()) {
            std::abort();
        }
        return 0;
    }
    const std::vector<uint8_t> built = frame.encode();
    if (built.size() > size || !std::equal(built.begin(), built.end(), data)) {
        std::abort();
    }
    for (const auto* list : {&frame.properties, &frame.getProperties}) {
        for (const Property& property : *list) {
            if (const auto map = PropertyMap::decode(property.edt)) {
                if (map->size() > 256) {
                    std::abort();
                }
            }
            if (Discovery::instances(property.edt).size() > property.edt.size() / 3) {
                std::abort();
            }
        }
    }
    Job read;
    read.epc = data[size > 12 ? 12 : 0];
    AnswerReader::judge(read, frame);
    AnswerReader::probed(0, frame.seoj, frame);
    return 0;
}
