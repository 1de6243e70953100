// The channel entries of the system settings file's logger element, read with tinyxml2 (any thread).
#include "data/SystemChannels.h"

#include <tinyxml2.h>

#include "wire/MessageConstants.h"

namespace orvvpp::data {

namespace xml = wire::xml;
using tinyxml2::XMLElement;

// An exact string compare: text such as " 254" or "0254" does not match, so such a channel is not
// TCP.
bool SystemChannels::isTcpBaudRate(const std::string& baudRate) {
    return baudRate == xml::TCP_BAUD_254 || baudRate == xml::TCP_BAUD_255;
}

// Only the first channel list of the logger is read. A logger without one gives an empty result,
// not a failure.
std::vector<SystemChannel> SystemChannels::ofLogger(const XMLElement& logger) {
    std::vector<SystemChannel> found;
    const XMLElement* list = logger.FirstChildElement(xml::CHANNEL_LIST.c_str());
    if (list == nullptr) {
        return found;
    }
    for (const XMLElement* element = list->FirstChildElement(xml::CHANNEL.c_str()); element != nullptr;
         element = element->NextSiblingElement(xml::CHANNEL.c_str())) {
        SystemChannel channel;
        // A channel without a `no` attribute is still kept, with an empty number.
        const char* no = element->Attribute(xml::NO.c_str());
        channel.no = no == nullptr ? std::string() : std::string(no);
        // Only the first baudRate child counts. An empty element still sets hasBaudRate, with
        // empty text and tcp false.
        if (const XMLElement* baud = element->FirstChildElement(xml::BAUD_RATE.c_str())) {
            channel.hasBaudRate = true;
            channel.baudRate = baud->GetText() == nullptr ? std::string() : std::string(baud->GetText());
            channel.tcp = isTcpBaudRate(channel.baudRate);
        }
        if (const XMLElement* addresses = element->FirstChildElement(xml::ADDRESS_LIST.c_str())) {
            for (const XMLElement* address = addresses->FirstChildElement(xml::ADDRESS.c_str()); address != nullptr;
                 address = address->NextSiblingElement(xml::ADDRESS.c_str())) {
                // An address without a `no` attribute is skipped, so the list can be shorter than
                // the file's address entries.
                if (const char* addressNo = address->Attribute(xml::NO.c_str())) {
                    channel.addresses.emplace_back(addressNo);
                }
            }
        }
        found.push_back(std::move(channel));
    }
    return found;
}

bool SystemChannels::readFile(const std::string& path, std::vector<SystemChannel>& channels, std::string& error) {
    tinyxml2::XMLDocument doc;
    // Covers both a file that cannot be opened and one that is not well-formed XML; ErrorStr gives
    // tinyxml2's own text.
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        error = "cannot read the system settings file " + path + ": " + doc.ErrorStr();
        return false;
    }
    // The logger must be a child of the document itself; a deeper one is not found.
    const XMLElement* logger = doc.FirstChildElement(xml::LOGGER.c_str());
    if (logger == nullptr) {
        error = "the system settings file " + path + " has no logger element";
        return false;
    }
    // `channels` is replaced only here. On either failure it keeps what it held before.
    channels = ofLogger(*logger);
    return true;
}

}  // namespace orvvpp::data
