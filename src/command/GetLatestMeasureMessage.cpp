// The "GetLatestMeasurementData" command: the plant's latest measurements from the logger.
#include "command/GetLatestMeasureMessage.h"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "wire/LogLocation.h"
#include "wire/MessageConstants.h"

namespace orvvpp::command {

namespace {

// A measurement value: a number where the text reads as a finite one (atof: no number
// gives 0). The empty text, and texts such as inf, nan or 1e999, stay text, since JSON
// has no number for them.
picojson::value measurementValue(const std::string& text) {
    if (!text.empty()) {
        const double number = std::atof(text.c_str());
        if (std::isfinite(number)) {
            return picojson::value(number);
        }
    }
    return picojson::value(text);
}

}  // namespace

GetLatestMeasureMessage::GetLatestMeasureMessage(picojson::object json, const std::string& traceId)
    : LoggerCommand(std::move(json), wire::COMMAND_NAMES[wire::CMD_LATEST_MEASUREMENT], traceId) {
    _logger->debug(DEZ_AT("  in GetLatestMeasureMessage"));
    setCommandName(wire::COMMAND_NAMES[wire::CMD_LATEST_MEASUREMENT]);
    _hasExecution = true;
    _hasOutput = true;
}

int32_t GetLatestMeasureMessage::execCommand() {
    _logger->info(DEZ_AT("  start execCommand"));
    _records.clear();
    return exchangeRequest(RequestLog::AfterSending);
}

std::string GetLatestMeasureMessage::buildRequest(const std::string& requestId) const {
    const DataMap data = {{wire::xml::MEASURE_LOGGERID, _loggerId}, {wire::xml::MEASURE_PLANTID, _plantId}};
    return createMeasureRequestXml(requestId, _commandType, data);
}

std::string GetLatestMeasureMessage::getOutputData() {
    _logger->debug(DEZ_AT("  in getOutputData"));
    if (!hasCommandJson()) {
        return std::string();
    }
    // Built from whatever records arrived; the status and the detail codes are not reported.
    const bool withClassCode =
        _setting != nullptr && _setting->getPlatform().find(wire::PLATFORM_TAROLINK) != std::string::npos;
    picojson::array values;
    for (const auto& entry : _records) {
        values.emplace_back(measurementItem(entry.second, withClassCode));
    }
    // The request's number as it came: "countup_number" does not apply to this reply.
    return buildMessage(std::move(values), exchangeMembers(static_cast<double>(_number)));
}

void GetLatestMeasureMessage::readReply(const std::string& reply, std::string& status) {
    CodeList codes;
    analyzeMeasureResponseXml(reply, status, _requestId, _records, codes);
}

picojson::object GetLatestMeasureMessage::measurementItem(const DataMap& record, bool withClassCode) const {
    picojson::object item;
    for (const auto& [key, text] : record) {
        item[key] = key == wire::xml::VALUE ? measurementValue(text) : picojson::value(text);
    }
    const auto id = record.find(wire::xml::MEASUREMENT_ID);
    if (withClassCode && id != record.end()) {
        if (const auto classCode = classCodeOf(id->second)) {
            item[wire::KEY_CLASSCODE] = picojson::value(*classCode);
        }
    }
    return item;
}

std::optional<std::string> GetLatestMeasureMessage::classCodeOf(const std::string& measurementId) const {
    const std::string first = measurementId.substr(0, 1);
    if (first == wire::MEASUREMENT_PCS_PREFIX) {
        return _setting->text(data::keys::pcs);
    }
    if (first == wire::MEASUREMENT_METER_PREFIX) {
        return _setting->text(data::keys::meter);
    }
    if (first == wire::MEASUREMENT_BATTERY_PREFIX) {
        return _setting->text(data::keys::battery);
    }
    return std::nullopt;
}

}  // namespace orvvpp::command
