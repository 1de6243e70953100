// The "SendDeviceCommand" command: a raw Modbus frame to a device through the logger.
#pragma once

#include <cstdint>
#include <string>

#include <picojson.h>

#include "command/LoggerCommand.h"

namespace orvvpp::command {

// Made by the factory; run by one worker, which owns it. Sends the frame to one channel
// and address of the logger and reports the request and the device's answer.
class SendDeviceMessage : public LoggerCommand {
public:
    SendDeviceMessage(picojson::object json, const std::string& traceId);
    ~SendDeviceMessage() override = default;

    int32_t execCommand() override;
    std::string getOutputData() override;

    // The plain request frame of the logger's echo: without the channel and address in
    // front and, on a channel with CRC, without the CRC at the end.
    static std::string trimRequestFrame(const std::string& frame, bool tcp);
    // The plain response frame of the logger's answer, cut to the length that its Modbus
    // function code gives. A frame shorter than that is kept as far as it goes.
    static std::string trimResponseFrame(const std::string& frame, bool tcp);

private:
    // "channel" or "address" of a command object as decimal text; a value that is no
    // 32-bit integer leaves `target` as it was.
    static void readInt32Text(const picojson::object& element, const std::string& key, std::string& target);
    bool isTcpChannel() const;
    // Channel and address, two digits each.
    std::string target() const;
    std::string buildRequest(const std::string& requestId) const override;

    std::string _channel;
    std::string _address;
    std::string _modbusCmd;
};

}  // namespace orvvpp::command
