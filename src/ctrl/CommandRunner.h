// Runs one command object for a worker: execution with retries, then its output.
#pragma once

#include <cstdint>
#include <memory>

#include <spdlog/spdlog.h>

#include "command/MessageTypeBase.h"
#include "ctrl/OutputDataQueue.h"
#include "data/SettingData.h"

namespace orvvpp::ctrl {

// Used by one worker thread at a time; the settings and the logger it holds are shared
// read-only / thread-safe.
class CommandRunner {
public:
    CommandRunner(const data::SettingData& setting, std::shared_ptr<spdlog::logger> logger);
    virtual ~CommandRunner() = default;

    // Calls execCommand until it returns 0 or exec_retry_num attempts were made (at least
    // one). An exception counts as a failed attempt. Returns the last result.
    int32_t execute(command::MessageTypeBase& cmd);
    // Pushes the command's non-empty output onto `output`.
    void deliver(ctrl::OutputDataQueue& output, command::MessageTypeBase& cmd);

private:
    const data::SettingData& _setting;
    std::shared_ptr<spdlog::logger> _logger;
};

}  // namespace orvvpp::ctrl
