// The "GetLatestMeasurementData" command: the plant's latest measurements from the logger.
#pragma once

#include <string>

#include <picojson.h>

#include "command/MessageTypeBase.h"
#include "convert/ConvertOfLoggerXml.h"

namespace orvvpp::command {

// Made by the factory; run by one worker, which owns it.
class GetLatestMeasureMessage : public MessageTypeBase, public cnvt::ConvertOfLoggerXml {
public:
    GetLatestMeasureMessage(const picojson::object& json, const std::string& traceId);
    ~GetLatestMeasureMessage() override = default;
};

}  // namespace orvvpp::command
