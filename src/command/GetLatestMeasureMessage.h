// The "GetLatestMeasurementData" command: the plant's latest measurements from the logger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <picojson.h>

#include "command/LoggerCommand.h"

namespace orvvpp::command {

// Made by the factory; run by one worker, which owns it. Its reply holds one item per
// measurement record of the logger's answer.
class GetLatestMeasureMessage : public LoggerCommand {
public:
    GetLatestMeasureMessage(picojson::object json, const std::string& traceId);
    ~GetLatestMeasureMessage() override = default;

    int32_t execCommand() override;
    std::string getOutputData() override;

protected:
    // Keeps the measurement records of the reply.
    void readReply(const std::string& reply, std::string& status) override;

private:
    std::string buildRequest(const std::string& requestId) const override;
    picojson::object measurementItem(const DataMap& record, bool withClassCode) const;
    // The class code setting for a measurement id; none when its first character names none.
    std::optional<std::string> classCodeOf(const std::string& measurementId) const;

    // The records of the last exchange's reply; none when it brought no reply.
    RecordMap _records;
};

}  // namespace orvvpp::command
