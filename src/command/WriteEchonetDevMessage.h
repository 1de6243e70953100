// The "WriteToEchonetDevice" command: writes one property of an ECHONET Lite device.
#pragma once

#include <string>

#include <picojson.h>

#include "command/MessageTypeBase.h"
#include "convert/ConvertOfLoggerXml.h"

namespace orvvpp::command {

// Made by the factory; run by one worker, which owns it.
class WriteEchonetDevMessage : public MessageTypeBase, public cnvt::ConvertOfLoggerXml {
public:
    WriteEchonetDevMessage(const picojson::object& json, const std::string& traceId);
    ~WriteEchonetDevMessage() override = default;
};

}  // namespace orvvpp::command
