// The "GetLatestMeasurementData" command: the plant's latest measurements from the logger.
#include "command/GetLatestMeasureMessage.h"

#include "LogLocation.h"
#include "command/MessageConstants.h"

namespace orvvpp::command {

GetLatestMeasureMessage::GetLatestMeasureMessage(const picojson::object& json, const std::string& traceId) : MessageTypeBase(json, COMMAND_NAMES[CMD_LATEST_MEASUREMENT], traceId) {
    _logger->debug("[{}:{}]  in GetLatestMeasureMessage", DEZ_LOC);
    setCommandName(COMMAND_NAMES[CMD_LATEST_MEASUREMENT]);
    _hasExecution = true;
    _hasOutput = true;
}

}  // namespace orvvpp::command
