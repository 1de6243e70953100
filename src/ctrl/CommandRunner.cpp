// Execution with retries and output delivery of one command object.
#include "ctrl/CommandRunner.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "wire/LogLocation.h"

namespace orvvpp::ctrl {

CommandRunner::CommandRunner(const data::SettingData& setting, std::shared_ptr<spdlog::logger> logger)
    : _setting(setting), _logger(std::move(logger)) {}

int32_t CommandRunner::execute(command::MessageTypeBase& cmd) {
    const int32_t waitMicros = _setting.getIntValue("exec_retry_wait_interval");
    const int32_t retryNum = _setting.getIntValue("exec_retry_num");
    int32_t result = 0;
    int32_t attempts = 0;
    do {
        if (result != 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(std::max<int32_t>(0, waitMicros)));
            _logger->debug(DEZ_AT("    !!!!! EXECUTE !!!!! : retry count -> {}"), attempts);
        }
        try {
            result = cmd.execCommand();
        } catch (const std::exception& e) {
            _logger->error(DEZ_AT("  Exception in execCommand : name -> {} : {}"), cmd.getCommandName(),
                           e.what());
            result = -1;
        }
        ++attempts;
    } while (result != 0 && attempts < retryNum);
    return result;
}

void CommandRunner::deliver(ctrl::OutputDataQueue& output, command::MessageTypeBase& cmd) {
    if (!cmd.hasOutput()) {
        _logger->debug(DEZ_AT("    !!!!! RESULT !!!!! : no output in the command"));
        return;
    }
    std::string text;
    try {
        text = cmd.getOutputData();
    } catch (const std::exception& e) {
        _logger->error(DEZ_AT("  Exception in getOutputData : name -> {} : {}"), cmd.getCommandName(),
                       e.what());
    }
    if (text.empty()) {
        _logger->debug(DEZ_AT("    !!!!! RESULT !!!!! : Hello did not send"));
        return;
    }
    _logger->debug(DEZ_AT("    !!!!! RESULT !!!!! : result str -> {}"), text);
    output.push(std::move(text));
}

}  // namespace orvvpp::ctrl
