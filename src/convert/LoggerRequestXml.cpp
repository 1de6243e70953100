// Builds the logger's commandRequest documents, with tinyxml2's printer; any worker may run it.
#include "convert/ConvertOfLoggerXml.h"

#include <clocale>
#include <ctime>
#include <locale>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <tinyxml2.h>

#include "wire/MessageConstants.h"
#include "wire/XmlText.h"

namespace orvvpp::cnvt {

namespace {

namespace xml = wire::xml;
using tinyxml2::XMLPrinter;

constexpr const char* REQUEST_ID_LOCALE = "ja_JP.utf8";
constexpr const char* REQUEST_ID_TIME_FORMAT = "%Y%m%d%H%M%S";
// The measurement form's root carries empty ids.
const std::string NO_ID;

// What a text must be to go into a request: element text, an attribute value, or a name.
enum class Grade { Text, Attribute, Name };

// An ASCII XML name: the daemon's own element names, none from outside.
bool isXmlName(const std::string& text) {
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (text.empty() || !letter(text[0])) {
        return false;
    }
    for (char c : text) {
        if (!letter(c) && !digit(c) && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// A text that has passed the check. RequestPrinter writes nothing else, so a new field
// cannot reach a request unchecked. It refers to the caller's string, which outlives the build.
class CheckedText {
public:
    const char* c_str() const { return _text->c_str(); }

private:
    friend CheckedText checked(const std::string& text, const std::string& field, Grade grade);
    explicit CheckedText(const std::string& text) : _text(&text) {}
    const std::string* _text;
};

// `text` for writing, or UnwritableText naming `field`.
CheckedText checked(const std::string& text, const std::string& field, Grade grade) {
    const bool writable =
        grade == Grade::Name ? isXmlName(text) : ConvertOfLoggerXml::isXmlText(text, grade == Grade::Attribute);
    if (!writable) {
        throw UnwritableText(field);
    }
    return CheckedText(text);
}

CheckedText xmlName(const std::string& text) { return checked(text, text, Grade::Name); }

// The texts of a request's opening. Checked in the order of the members, which names the
// first bad field: the id, made from the logger id, comes after it.
struct RequestHead {
    CheckedText loggerId;
    CheckedText plantId;
    CheckedText command;
    CheckedText id;
};

RequestHead checkedHead(const std::string& loggerId, const std::string& plantId, const std::string& requestId,
                        const std::string& command) {
    return RequestHead{checked(loggerId, wire::KEY_LOGGERID, Grade::Attribute),
                       checked(plantId, wire::KEY_PLANTID, Grade::Attribute),
                       checked(command, wire::KEY_COMMANDTYPE, Grade::Text),
                       checked(requestId, xml::ID, Grade::Attribute)};
}

// Streams a request: the declaration, the root with its three attributes, the command and
// the opened requestData, then the data, then the closing. The printer escapes and indents
// as it does when it prints a document, without a node per item.
class RequestPrinter {
public:
    explicit RequestPrinter(const RequestHead& head) {
        _printer.PushDeclaration(xml::REQUEST_DECLARATION.c_str());
        _printer.OpenElement(xmlName(xml::COMMAND_REQUEST).c_str());
        attribute(xmlName(xml::ID), head.id);
        attribute(xmlName(xml::LOGGER_ID), head.loggerId);
        attribute(xmlName(xml::PLANT_ID), head.plantId);
        element(xmlName(xml::COMMAND), head.command);
        _printer.OpenElement(xmlName(xml::REQUEST_DATA).c_str());
    }

    // <p x="key">value</p>
    void keyedValue(const CheckedText& key, const CheckedText& value) {
        _printer.OpenElement(xmlName(xml::P).c_str());
        attribute(xmlName(xml::X), key);
        _printer.PushText(value.c_str());
        _printer.CloseElement();
    }

    // An element `elementName` holding `text`.
    void element(const CheckedText& elementName, const CheckedText& text) {
        _printer.OpenElement(elementName.c_str());
        _printer.PushText(text.c_str());
        _printer.CloseElement();
    }

    // Closes requestData and the root; returns the text printed.
    std::string close() {
        _printer.CloseElement();
        _printer.CloseElement();
        return std::string(_printer.CStr(), _printer.CStrSize() - 1);
    }

private:
    void attribute(const CheckedText& attributeName, const CheckedText& value) {
        _printer.PushAttribute(attributeName.c_str(), value.c_str());
    }

    XMLPrinter _printer;
};

}  // namespace

bool ConvertOfLoggerXml::isXmlText(const std::string& text, bool attribute) {
    return wire::isXmlText(text, attribute);
}

void ConvertOfLoggerXml::useRequestIdLocale() {
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            std::locale::global(std::locale(REQUEST_ID_LOCALE));
            std::setlocale(LC_ALL, REQUEST_ID_LOCALE);
        } catch (const std::runtime_error&) {
            // Not installed: the id is digits only, so the current locale serves as well.
        }
    });
}

std::string ConvertOfLoggerXml::getRequestId(const std::string& prefix) const {
    useRequestIdLocale();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char buffer[100];
    std::size_t length = 0;
    if (localtime_r(&now, &local) != nullptr) {
        length = std::strftime(buffer, sizeof(buffer), REQUEST_ID_TIME_FORMAT, &local);
    }
    return prefix + "_" + std::string(buffer, length);
}

std::string ConvertOfLoggerXml::createRequestXml(const std::string& loggerId, const std::string& plantId,
                                                 const std::string& requestId, const std::string& command,
                                                 const DataMap& data, const FieldNames& names) const {
    RequestPrinter printer(checkedHead(loggerId, plantId, requestId, command));
    for (const auto& [key, value] : data) {
        const auto named = names.find(key);
        const std::string& field = named == names.end() ? key : named->second;
        printer.keyedValue(checked(key, field, Grade::Attribute), checked(value, field, Grade::Text));
    }
    return printer.close();
}

std::string ConvertOfLoggerXml::createMeasureRequestXml(const std::string& requestId, const std::string& command,
                                                        const DataMap& data) const {
    // The ids are data here, checked first, since the request id is made from the logger
    // id; they keep the attribute rule of the device form, so one id serves both forms.
    std::vector<std::pair<CheckedText, CheckedText>> body;
    body.reserve(data.size());
    for (const auto& [key, value] : data) {
        const bool id = key == xml::MEASURE_LOGGERID || key == xml::MEASURE_PLANTID;
        body.emplace_back(xmlName(key), checked(value, key, id ? Grade::Attribute : Grade::Text));
    }
    RequestPrinter printer(checkedHead(NO_ID, NO_ID, requestId, command));
    for (const auto& [key, value] : body) {
        printer.element(key, value);
    }
    return printer.close();
}

}  // namespace orvvpp::cnvt
