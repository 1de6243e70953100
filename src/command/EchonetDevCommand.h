// The frame shared by the ECHONET Lite read and write; on the worker that owns the command.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <picojson.h>

#include "command/LoggerCommand.h"

namespace orvvpp::command {

// Base of ReadEchonetDevMessage and WriteEchonetDevMessage. Both name one property of one
// device (class code, maker code, serial, EPC) and answer with one item; each keeps only what it
// adds: the value it writes, and how the reply's value text becomes a number. Owned, like every
// command, by the one worker that runs it.
class EchonetDevCommand : public LoggerCommand {
protected:
    EchonetDevCommand(picojson::object json, const std::string& name, const std::string& traceId);

    // Names the command and reads the device fields of each command object, then `readMore`
    // (when set) for the fields the command adds. `className` names it in a warning.
    void readDevice(const std::string& name, const std::string& className,
                    const std::function<void(const picojson::object&)>& readMore = nullptr);

    // The reply: one item with the common values, the serial, the class code and the reply's
    // value text, with its number where valueNumber gives one. Empty without a command element.
    std::string deviceReply(NumberLog log);
    // The "value" of the reply item for the value text, or none to leave it out.
    virtual std::optional<double> valueNumber(const std::string& text) const = 0;

    std::string _classCode;
    std::string _makerCode;
    std::string _serial;
    std::string _epc;
};

}  // namespace orvvpp::command
