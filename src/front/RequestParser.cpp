// Reads one commandRequest body into a Request, or a refusal (front thread).
#include "front/RequestParser.h"

#include <cstring>

#include "front/RefusalCode.h"
#include "wire/MessageConstants.h"
#include "wire/XmlText.h"

namespace orvvpp::front {

namespace {

namespace xml = wire::xml;
using tinyxml2::XMLElement;

constexpr const char* WHITE_SPACE = " \t\r\n";

// Null text and text that is all white space both give an empty string, which the callers then
// treat as absent.
std::string trimmed(const char* text) {
    if (text == nullptr) {
        return std::string();
    }
    const std::string value(text);
    const auto first = value.find_first_not_of(WHITE_SPACE);
    if (first == std::string::npos) {
        return std::string();
    }
    const auto last = value.find_last_not_of(WHITE_SPACE);
    return value.substr(first, last - first + 1);
}

bool refuse(Response& refusal, const char* code, const std::string& field = std::string()) {
    refusal = Response::failure(code, field);
    return false;
}

// The root's attribute `name` into `out`; false when it cannot be echoed in an attribute.
bool readId(const XMLElement& root, const std::string& name, std::string& out) {
    // An absent attribute reads as empty text. A value that cannot be echoed is cleared, so the
    // refusal that follows does not carry it back.
    const char* value = root.Attribute(name.c_str());
    out = value == nullptr ? std::string() : std::string(value);
    if (!wire::isXmlText(out, true)) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace

bool RequestParser::parse(const std::string& body, Request& request, Response& refusal) {
    // The request is reset first, so nothing from an earlier request survives into this one.
    request = Request();
    const bool read = readDocument(body, request, refusal);
    // The nodes go back to the pools; the body's text is not kept until the next one.
    _document.Clear();
    return read;
}

bool RequestParser::readDocument(const std::string& body, Request& request, Response& refusal) {
    // tinyxml2 reads up to a NUL and would take the rest for absent.
    if (body.empty() || std::memchr(body.data(), '\0', body.size()) != nullptr) {
        return refuse(refusal, code::NOT_XML);
    }
    if (_document.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS) {
        return refuse(refusal, code::NOT_XML);
    }
    const XMLElement* root = _document.RootElement();
    if (root == nullptr) {
        return refuse(refusal, code::NOT_XML);
    }
    if (xml::COMMAND_REQUEST != root->Name()) {
        return refuse(refusal, code::WRONG_ROOT);
    }
    // The ids are read in this order, so a refusal for a bad loggerId still carries the id read
    // before it, and a bad plantId keeps both.
    for (const auto& [name, out] : {std::pair<const std::string&, std::string&>{xml::ID, request.id},
                                    {xml::LOGGER_ID, request.loggerId},
                                    {xml::PLANT_ID, request.plantId}}) {
        if (!readId(*root, name, out)) {
            return refuse(refusal, code::BAD_FIELD, name);
        }
    }
    const XMLElement* command = root->FirstChildElement(xml::COMMAND.c_str());
    // A command that holds child elements is refused instead of being read by its first text only.
    if (command != nullptr && command->FirstChildElement() != nullptr) {
        return refuse(refusal, code::BAD_FIELD, xml::COMMAND);
    }
    request.command = command == nullptr ? std::string() : trimmed(command->GetText());
    if (request.command.empty()) {
        return refuse(refusal, code::MISSING_FIELD, xml::COMMAND);
    }
    if (!wire::isXmlText(request.command)) {
        // The bad name is cleared so that it is not echoed with the refusal.
        request.command.clear();
        return refuse(refusal, code::BAD_FIELD, xml::COMMAND);
    }
    // An absent requestData is accepted and leaves `data` empty. RequestFields then refuses each
    // field a route needs as MISSING_FIELD.
    return readData(root->FirstChildElement(xml::REQUEST_DATA.c_str()), request, refusal);
}

bool RequestParser::readData(const XMLElement* requestData, Request& request, Response& refusal) {
    if (requestData == nullptr) {
        return true;
    }
    for (const XMLElement* item = requestData->FirstChildElement(); item != nullptr;
         item = item->NextSiblingElement()) {
        std::string key = item->Name();
        // A <p> takes its key from x, which must be non-empty and echoable, and any other element
        // is its own key.
        if (key == xml::P) {
            const char* x = item->Attribute(xml::X.c_str());
            if (x == nullptr || *x == '\0' || !wire::isXmlText(x, true)) {
                return refuse(refusal, code::BAD_FIELD, xml::P);
            }
            key = x;
        }
        std::string value = trimmed(item->GetText());
        // The value is trimmed before the check, so white space around it is not kept. An item
        // that has child elements is refused.
        if (!wire::isXmlText(value) || item->FirstChildElement() != nullptr) {
            return refuse(refusal, code::BAD_FIELD, key);
        }
        // A key given twice has no one meaning.
        if (!request.data.emplace(std::move(key), std::move(value)).second) {
            // The key has already been moved into emplace, so the field is named again from the
            // element. <p x="a">1</p> and <a>2</a> give the same key, so they also collide here.
            return refuse(refusal, code::BAD_FIELD, item->Name() == xml::P ? item->Attribute(xml::X.c_str()) : item->Name());
        }
    }
    return true;
}

}  // namespace orvvpp::front
