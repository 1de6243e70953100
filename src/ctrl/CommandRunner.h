// The job of one worker thread: a command text made into a command object, run with retries,
// and its result handed to the publisher.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <picojson.h>
#include <spdlog/spdlog.h>

#include "command/MessageTypeBase.h"
#include "ctrl/ResultSink.h"
#include "data/SettingData.h"

namespace orvvpp::ctrl {

// Used by one worker thread at a time; the settings and the logger it holds are shared
// read-only / thread-safe.
class CommandRunner {
public:
    CommandRunner(const data::SettingData& setting, std::shared_ptr<spdlog::logger> logger);
    virtual ~CommandRunner() = default;

    // The whole job: makes the command from `message` (`parsed` is the message already
    // parsed, or null), runs it and hands its output to `sink`. False when the command could
    // not be made or could not make its output: the caller answers it (ctrl::Answers).
    bool run(const std::string& message, std::shared_ptr<picojson::value> parsed, ResultSink& sink);
    // Calls execCommand until it returns 0 or exec_retry_num attempts were made (at least
    // one). An exception counts as a failed attempt. Returns the last result.
    int32_t execute(command::MessageTypeBase& cmd);
    // Hands the command's non-empty output to `sink`. False when making the output failed.
    bool deliver(ResultSink& sink, command::MessageTypeBase& cmd);

private:
    const data::SettingData& _setting;
    std::shared_ptr<spdlog::logger> _logger;
};

}  // namespace orvvpp::ctrl
