// The "SendDeviceCommand" command: a raw Modbus frame to a device through the logger.
#pragma once

#include <string>

#include <picojson.h>

#include "command/MessageTypeBase.h"
#include "convert/ConvertOfLoggerXml.h"

namespace orvvpp::command {

// Made by the factory; run by one worker, which owns it.
class SendDeviceMessage : public MessageTypeBase, public cnvt::ConvertOfLoggerXml {
public:
    SendDeviceMessage(const picojson::object& json, const std::string& traceId);
    ~SendDeviceMessage() override = default;
};

}  // namespace orvvpp::command
