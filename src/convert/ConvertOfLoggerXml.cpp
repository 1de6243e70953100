// Reads logger responses and the system settings file, with tinyxml2 (requests: LoggerRequestXml.cpp).
#include "convert/ConvertOfLoggerXml.h"

#include <array>
#include <optional>

#include <tinyxml2.h>

#include "data/SystemChannels.h"
#include "wire/MessageConstants.h"

namespace orvvpp::cnvt {

namespace {

namespace xml = wire::xml;
using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

std::string textOf(const XMLElement* element, const std::string& missing) {
    const char* text = element == nullptr ? nullptr : element->GetText();
    return text == nullptr ? missing : std::string(text);
}

std::string childText(const XMLElement& parent, const std::string& name) {
    return textOf(parent.FirstChildElement(name.c_str()), std::string());
}

std::string attributeOf(const XMLElement& element, const std::string& name) {
    const char* value = element.Attribute(name.c_str());
    return value == nullptr ? std::string() : std::string(value);
}

// Calls `visit` for each child element named `name` of `parent` (which may be null).
template <typename Visit>
void forEachChild(const XMLElement* parent, const std::string& name, Visit visit) {
    if (parent == nullptr) {
        return;
    }
    for (const XMLElement* child = parent->FirstChildElement(name.c_str()); child != nullptr;
         child = child->NextSiblingElement(name.c_str())) {
        visit(*child);
    }
}

// Replies up to this size are read into the worker's kept document (replyDocument); a
// larger one gets a document of its own. The pools grow with the nodes of the largest reply
// read: even 4 KiB of empty elements leave no more than about 128 KiB per worker.
constexpr std::size_t KEPT_DOCUMENT_MAX_REPLY = 4 * 1024;

// The document that reads the replies of this thread. Kept from one reply to the next, so
// that its node pools stay allocated: a fresh document allocates and frees pool blocks
// for every reply.
XMLDocument& replyDocument() {
    thread_local XMLDocument doc;
    return doc;
}

// The root of `response` when it is a commandResponse with a status, otherwise null:
// the text comes from another program and may be anything.
const XMLElement* responseRoot(XMLDocument& doc, const std::string& response) {
    if (doc.Parse(response.data(), response.size()) != tinyxml2::XML_SUCCESS) {
        return nullptr;
    }
    const XMLElement* root = doc.FirstChildElement(xml::COMMAND_RESPONSE.c_str());
    if (root == nullptr || root->FirstChildElement(xml::STATUS.c_str()) == nullptr) {
        return nullptr;
    }
    return root;
}

void readCodes(const XMLElement* detail, ConvertOfLoggerXml::CodeList& codes) {
    int32_t index = 0;
    forEachChild(detail, xml::CODE, [&](const XMLElement& code) {
        codes[std::to_string(index++)] = textOf(&code, std::string());
    });
}

// Status and detail codes of `response`, with `readData` filling the data from
// responseData and telling whether it saw a <p>.
template <typename ReadData>
int32_t analyzeResponse(const std::string& response, std::string& status, ConvertOfLoggerXml::CodeList& codes,
                        ReadData readData) {
    status.clear();
    std::optional<XMLDocument> ownDocument;
    XMLDocument& doc = response.size() <= KEPT_DOCUMENT_MAX_REPLY ? replyDocument() : ownDocument.emplace();
    const XMLElement* root = responseRoot(doc, response);
    int32_t result = ConvertOfLoggerXml::RESPONSE_UNUSABLE;
    if (root != nullptr) {
        status = textOf(root->FirstChildElement(xml::STATUS.c_str()), std::string());
        const bool dataSeen = readData(root->FirstChildElement(xml::RESPONSE_DATA.c_str()));
        readCodes(root->FirstChildElement(xml::DETAIL.c_str()), codes);
        if (!status.empty()) {
            result = ConvertOfLoggerXml::RESPONSE_WITH_STATUS;
        } else if (dataSeen) {
            result = ConvertOfLoggerXml::RESPONSE_DATA_ONLY;
        }
    }
    // The nodes go back to the pools; the reply's text is not kept until the next one.
    doc.Clear();
    return result;
}

ConvertOfLoggerXml::DataMap measurementRecord(const XMLElement& p) {
    static const std::array<const std::string*, 6> attributes = {&xml::BRANCH, &xml::DEVICE, &xml::MEASUREMENT_ID,
                                                                 &xml::NAME,   &xml::T,      &xml::UNIT};
    ConvertOfLoggerXml::DataMap record;
    for (const std::string* name : attributes) {
        const char* value = p.Attribute(name->c_str());
        if (value != nullptr) {
            record[*name] = value;
        }
    }
    record[xml::VALUE] = textOf(&p, std::string());
    return record;
}

// What every device record of one logger element shares.
struct LoggerFacts {
    std::string plantId;
    std::string loggerId;
    bool stonewake = false;
};

ConvertOfLoggerXml::DataMap deviceRecord(const XMLElement& address, const LoggerFacts& logger,
                                         const std::string& channelNo) {
    ConvertOfLoggerXml::DataMap record;
    record[xml::PLANT_ID] = logger.plantId;
    if (logger.stonewake) {
        record[xml::LOGGER_ID] = logger.loggerId;
        record[xml::CHANNEL] = channelNo;
        record[xml::ADDRESS] = attributeOf(address, xml::NO);
        record[xml::MODBUS_ADDRESS] = childText(address, xml::MODBUS_ADDRESS);
    }
    for (const std::string* name : {&xml::DEVICE_NAME, &xml::TYPE, &xml::MODEL}) {
        record[*name] = childText(address, *name);
    }
    return record;
}

// Channel flag and device records of one <channel>; returns the records made so far.
int32_t readChannel(const XMLElement& channel, const LoggerFacts& logger, int32_t recordsSoFar,
                    ConvertOfLoggerXml::RecordMap& devices, ConvertOfLoggerXml::ChannelTable& channels) {
    const std::string channelNo = attributeOf(channel, xml::NO);
    const XMLElement* baudRate = channel.FirstChildElement(xml::BAUD_RATE.c_str());
    if (baudRate != nullptr) {
        channels[channelNo] = data::SystemChannels::isTcpBaudRate(textOf(baudRate, std::string()));
    }
    forEachChild(channel.FirstChildElement(xml::ADDRESS_LIST.c_str()), xml::ADDRESS, [&](const XMLElement& address) {
        const char* addressNo = address.Attribute(xml::NO.c_str());
        const std::string key = addressNo != nullptr ? channelNo + "_" + addressNo : std::to_string(recordsSoFar + 1);
        devices[key] = deviceRecord(address, logger, channelNo);
        ++recordsSoFar;
    });
    return recordsSoFar;
}

// The logger element of a parsed system settings document (see analyzeLoggerSetting).
int32_t analyzeLoggerDocument(const XMLDocument& doc, ConvertOfLoggerXml::RecordMap& devices,
                              const std::string& platform, ConvertOfLoggerXml::ChannelTable& channels) {
    const XMLElement* logger = doc.FirstChildElement(xml::LOGGER.c_str());
    if (logger == nullptr) {
        return ConvertOfLoggerXml::SETTING_NO_LOGGER;
    }
    LoggerFacts facts;
    facts.stonewake = platform.find(wire::PLATFORM_STONEWAKE) != std::string::npos;
    facts.loggerId = facts.stonewake ? attributeOf(*logger, xml::LOGGER_ID) : std::string();
    facts.plantId = attributeOf(*logger, xml::PLANT_ID);
    if (facts.plantId.empty()) {
        return ConvertOfLoggerXml::SETTING_NO_PLANTID;
    }
    int32_t records = 0;
    forEachChild(logger->FirstChildElement(xml::CHANNEL_LIST.c_str()), xml::CHANNEL, [&](const XMLElement& channel) {
        records = readChannel(channel, facts, records, devices, channels);
    });
    return records;
}

}  // namespace

std::string ConvertOfLoggerXml::getResponseStatus(const std::string& response, const std::string& requestId) const {
    std::string status;
    DataMap data;
    CodeList codes;
    analyzeResponseXml(response, status, requestId, data, codes);
    return status;
}

int32_t ConvertOfLoggerXml::analyzeResponseXml(const std::string& response, std::string& status,
                                               const std::string& /*requestId*/, DataMap& data,
                                               CodeList& codes) const {
    return analyzeResponse(response, status, codes, [&data](const XMLElement* responseData) {
        bool seen = false;
        forEachChild(responseData, xml::P, [&](const XMLElement& p) {
            const char* key = p.Attribute(xml::X.c_str());
            if (key == nullptr) {
                return;  // a value without a key cannot be asked for
            }
            data[key] = textOf(&p, xml::NULL_VALUE);
            seen = true;
        });
        return seen;
    });
}

int32_t ConvertOfLoggerXml::analyzeMeasureResponseXml(const std::string& response, std::string& status,
                                                      const std::string& /*requestId*/, RecordMap& records,
                                                      CodeList& codes) const {
    return analyzeResponse(response, status, codes, [&records](const XMLElement* responseData) {
        int32_t index = 0;
        forEachChild(responseData, xml::P, [&](const XMLElement& p) {
            records[std::to_string(index++)] = measurementRecord(p);
        });
        return index > 0;
    });
}

int32_t ConvertOfLoggerXml::analyzeLoggerSetting(const std::string& path, RecordMap& devices,
                                                 const std::string& platform, ChannelTable& channels) const {
    XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        return SETTING_UNREADABLE;
    }
    return analyzeLoggerDocument(doc, devices, platform, channels);
}

int32_t ConvertOfLoggerXml::analyzeLoggerSettingText(const std::string& xmlText, RecordMap& devices,
                                                     const std::string& platform, ChannelTable& channels) const {
    XMLDocument doc;
    if (doc.Parse(xmlText.data(), xmlText.size()) != tinyxml2::XML_SUCCESS) {
        return SETTING_UNREADABLE;
    }
    return analyzeLoggerDocument(doc, devices, platform, channels);
}

}  // namespace orvvpp::cnvt
