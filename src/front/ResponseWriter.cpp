// Writes a commandResponse document (any thread, no state).
#include "front/ResponseWriter.h"

#include <tinyxml2.h>

#include "wire/MessageConstants.h"
#include "wire/XmlText.h"

namespace orvvpp::front {

namespace {

namespace xml = wire::xml;
using tinyxml2::XMLPrinter;

constexpr const char* FIELD_ATTRIBUTE = "field";

// Every attribute and text goes through safeText first, and the printer itself escapes markup
// characters such as < and &.
void attribute(XMLPrinter& printer, const std::string& name, const std::string& value) {
    printer.PushAttribute(name.c_str(), ResponseWriter::safeText(value, true).c_str());
}

void text(XMLPrinter& printer, const std::string& value) {
    printer.PushText(ResponseWriter::safeText(value, false).c_str());
}

void writeData(XMLPrinter& printer, const Response& response) {
    // A response with neither entries nor records gets no responseData element at all. Entries are
    // written before records.
    if (response.entries.empty() && response.records.empty()) {
        return;
    }
    printer.OpenElement(xml::RESPONSE_DATA.c_str());
    for (const auto& entry : response.entries) {
        printer.OpenElement(xml::P.c_str());
        attribute(printer, xml::X, entry.key);
        text(printer, entry.value);
        printer.CloseElement();
    }
    for (const auto& record : response.records) {
        printer.OpenElement(xml::P.c_str());
        for (const auto& [name, value] : record.attributes) {
            attribute(printer, name, value);
        }
        text(printer, record.value);
        printer.CloseElement();
    }
    printer.CloseElement();
}

void writeDetail(XMLPrinter& printer, const Response& response) {
    // Only a failure that has a code gets a detail, and the field attribute is added only when a
    // field is named.
    if (response.succeeded() || response.code.empty()) {
        return;
    }
    printer.OpenElement(xml::DETAIL.c_str());
    printer.OpenElement(xml::CODE.c_str());
    if (!response.field.empty()) {
        attribute(printer, FIELD_ATTRIBUTE, response.field);
    }
    text(printer, response.code);
    printer.CloseElement();
    printer.CloseElement();
}

}  // namespace

std::string ResponseWriter::safeText(const std::string& text, bool attribute) {
    if (wire::isXmlText(text, attribute)) {
        return text;
    }
    std::string safe(text);
    for (char& c : safe) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) {
            c = '?';
        }
    }
    return safe;
}

std::string ResponseWriter::write(const Request& request, const Response& response) {
    XMLPrinter printer;
    printer.PushDeclaration(xml::REQUEST_DECLARATION.c_str());
    printer.OpenElement(xml::COMMAND_RESPONSE.c_str());
    // The ids are echoed from the request as they were parsed, so a refusal still carries the ones
    // read before it, and an id the parser cleared goes out empty.
    attribute(printer, xml::ID, request.id);
    attribute(printer, xml::LOGGER_ID, request.loggerId);
    attribute(printer, xml::PLANT_ID, request.plantId);
    printer.OpenElement(xml::STATUS.c_str());
    // The status element is always written, SUCCESS or FAILURE, before any data or detail.
    text(printer, response.succeeded() ? wire::STATUS_SUCCESS : wire::STATUS_FAILURE);
    printer.CloseElement();
    writeData(printer, response);
    writeDetail(printer, response);
    printer.CloseElement();
    // CStrSize counts the terminating NUL, hence the minus one.
    return std::string(printer.CStr(), printer.CStrSize() - 1);
}

}  // namespace orvvpp::front
