// The hello that describes the gateway to the server.
#pragma once

#include <string>

#include <picojson.h>

#include "command/MessageTypeBase.h"
#include "convert/ConvertOfLoggerXml.h"

namespace orvvpp::command {

// Made by the factory for a "hello" element; repeats until the server's hello ack.
class HelloMessage : public MessageTypeBase, public cnvt::ConvertOfLoggerXml {
public:
    explicit HelloMessage(picojson::object json);
    ~HelloMessage() override = default;

    std::string getOutputData() override;

    // The grep pattern quoted for the shell, so any text is searched for as a pattern.
    static std::string packageQuery(const std::string& appver);

private:
    picojson::array machineArray(const RecordMap& devices, bool stonewake) const;
    std::string packageVersion();
};

}  // namespace orvvpp::command
