// Fuzz target: the logger requests the daemon builds. The build refuses exactly the inputs
// with a text that XML cannot carry (ConvertOfLoggerXml::isXmlText); every other document
// parses with tinyxml2 and gives back each text it was built from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "FuzzSupport.h"
#include "convert/ConvertOfLoggerXml.h"

using orvvpp::cnvt::ConvertOfLoggerXml;
using orvvpp::cnvt::UnwritableText;

namespace {

// The input split at NUL bytes: logger id, plant id, command, then key and value pairs.
std::vector<std::string> fields(const std::string& input) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t end = input.find('\0', from);
        out.push_back(input.substr(from, end == std::string::npos ? std::string::npos : end - from));
        if (end == std::string::npos) {
            break;
        }
        from = end + 1;
    }
    while (out.size() < 3) {
        out.emplace_back();
    }
    return out;
}

// Whitespace alone between two tags is no text for tinyxml2, which may read it as none.
bool sameText(const char* parsed, const std::string& expected, bool whitespaceMayVanish) {
    const std::string got = parsed == nullptr ? std::string() : std::string(parsed);
    if (got == expected) {
        return true;
    }
    return whitespaceMayVanish && got.empty() && expected.find_first_not_of(" \t\n") == std::string::npos;
}

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void checkDeviceRequest(const std::vector<std::string>& f) {
    ConvertOfLoggerXml::DataMap data;
    for (std::size_t i = 3; i + 1 < f.size(); i += 2) {
        data[f[i]] = f[i + 1];
    }
    // What is written: the ids and the keys as attributes, the command and the values as text.
    bool writable = ConvertOfLoggerXml::isXmlText(f[0], true) && ConvertOfLoggerXml::isXmlText(f[1], true) &&
                    ConvertOfLoggerXml::isXmlText(f[2]);
    for (const auto& [key, value] : data) {
        writable = writable && ConvertOfLoggerXml::isXmlText(key, true) && ConvertOfLoggerXml::isXmlText(value);
    }
    const std::string requestId = f[0] + "_20260101000000";
    std::string xml;
    try {
        xml = ConvertOfLoggerXml().createRequestXml(f[0], f[1], requestId, f[2], data);
    } catch (const UnwritableText&) {
        require(!writable);
        return;
    }
    require(writable);
    tinyxml2::XMLDocument doc;
    require(doc.Parse(xml.data(), xml.size()) == tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* root = doc.FirstChildElement("commandRequest");
    require(root != nullptr);
    require(sameText(root->Attribute("id"), requestId, false));
    require(sameText(root->Attribute("loggerId"), f[0], false));
    require(sameText(root->Attribute("plantId"), f[1], false));
    const tinyxml2::XMLElement* command = root->FirstChildElement("command");
    require(command != nullptr && sameText(command->GetText(), f[2], true));
    const tinyxml2::XMLElement* p = root->FirstChildElement("requestData")->FirstChildElement("p");
    for (const auto& [key, value] : data) {
        require(p != nullptr);
        require(sameText(p->Attribute("x"), key, false));
        require(sameText(p->GetText(), value, true));
        p = p->NextSiblingElement("p");
    }
    require(p == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vppcmd_fuzz::quietProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::vector<std::string> f = fields(vppcmd_fuzz::inputText(data, size));
    checkDeviceRequest(f);
    return 0;
}
