// The reply to a command name that the daemon does not know.
#pragma once

#include <string>

#include <picojson.h>

#include "command/MessageTypeBase.h"
#include "convert/ConvertOfLoggerXml.h"

namespace orvvpp::command {

// Made by the factory for an unknown "commandtype", so that the server learns that
// its request failed; runs nothing and publishes a "FAILURE" item.
class CommandFailureMessage : public MessageTypeBase, public cnvt::ConvertOfLoggerXml {
public:
    // `traceAsSent`, when not null, is a "trace_id" that was no text: the reply echoes it.
    CommandFailureMessage(picojson::object json, const std::string& traceId,
                          picojson::value traceAsSent = picojson::value());
    ~CommandFailureMessage() override = default;

    std::string getOutputData() override;

private:
    // The request's number, or the current time in seconds with "countup_number".
    double replyNumber() const;

    picojson::value _traceAsSent;
};

}  // namespace orvvpp::command
