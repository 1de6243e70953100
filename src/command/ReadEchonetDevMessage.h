// The "ReadFromEchonetDevice" command: reads one property of an ECHONET Lite device.
#pragma once

#include <string>

#include <picojson.h>

#include "command/MessageTypeBase.h"
#include "convert/ConvertOfLoggerXml.h"

namespace orvvpp::command {

// Made by the factory; run by one worker, which owns it.
class ReadEchonetDevMessage : public MessageTypeBase, public cnvt::ConvertOfLoggerXml {
public:
    ReadEchonetDevMessage(const picojson::object& json, const std::string& traceId);
    ~ReadEchonetDevMessage() override = default;
};

}  // namespace orvvpp::command
