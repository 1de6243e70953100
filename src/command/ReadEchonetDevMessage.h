// The "ReadFromEchonetDevice" command: reads one property of an ECHONET Lite device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <picojson.h>

#include "command/EchonetDevCommand.h"

namespace orvvpp::command {

// Made by the factory; run by one worker, which owns it.
class ReadEchonetDevMessage : public EchonetDevCommand {
public:
    ReadEchonetDevMessage(picojson::object json, const std::string& traceId);
    ~ReadEchonetDevMessage() override = default;

    int32_t execCommand() override;
    std::string getOutputData() override;

    // The number of a value written "0x" and hexadecimal digits (reading stops at the
    // first other character, "0x" alone is 0, at most 2147483647); empty for any other text.
    static std::optional<int32_t> readHexValue(const std::string& text);

private:
    std::string buildRequest(const std::string& requestId) const override;
    std::optional<double> valueNumber(const std::string& text) const override;
};

}  // namespace orvvpp::command
