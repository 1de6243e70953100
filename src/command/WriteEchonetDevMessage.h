// The "WriteToEchonetDevice" command: writes one property of an ECHONET Lite device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <picojson.h>

#include "command/EchonetDevCommand.h"

namespace orvvpp::command {

// Made by the factory; run by one worker, which owns it.
class WriteEchonetDevMessage : public EchonetDevCommand {
public:
    WriteEchonetDevMessage(picojson::object json, const std::string& traceId);
    ~WriteEchonetDevMessage() override = default;

    int32_t execCommand() override;
    std::string getOutputData() override;

    // The decimal number at the start of `text` (leading blanks and a sign allowed,
    // reading stops at the first non-digit, 0 without a digit), clamped to 32 bits.
    static int32_t readDecimalValue(const std::string& text);

private:
    std::string buildRequest(const std::string& requestId) const override;
    std::optional<double> valueNumber(const std::string& text) const override;
    std::string _setValue;
};

}  // namespace orvvpp::command
