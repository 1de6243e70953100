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
    const int32_t waitMicros = _setting.number(data::keys::exec_retry_wait_interval);
    const int32_t retryNum = _setting.number(data::keys::exec_retry_num);
    int32_t result = 0;
    int32_t attempts = 0;
    do {
        if (result != 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(std::max<int32_t>(0, waitMicros)));
            _logger->debug("[{}:{}]    !!!!! EXECUTE !!!!! : retry count -> {}", DEZ_LOC, attempts);
        }
        try {
            result = cmd.execCommand();
        } catch (const std::exception& e) {
            _logger->error("[{}:{}]  Exception in execCommand : name -> {} : {}", DEZ_LOC, cmd.getCommandName(),
                           e.what());
            result = -1;
        }
        ++attempts;
    } while (result != 0 && attempts < retryNum);
    return result;
}

void CommandRunner::deliver(ctrl::OutputDataQueue& output, command::MessageTypeBase& cmd) {
    if (!cmd.hasOutput()) {
        _logger->debug("[{}:{}]    !!!!! RESULT !!!!! : no output in the command", DEZ_LOC);
        return;
    }
    std::string text;
    try {
        text = cmd.getOutputData();
    } catch (const std::exception& e) {
        _logger->error("[{}:{}]  Exception in getOutputData : name -> {} : {}", DEZ_LOC, cmd.getCommandName(),
                       e.what());
    }
    if (text.empty()) {
        _logger->debug("[{}:{}]    !!!!! RESULT !!!!! : Hello did not send", DEZ_LOC);
        return;
    }
    _logger->debug("[{}:{}]    !!!!! RESULT !!!!! : result str -> {}", DEZ_LOC, text);
    output.push(std::move(text));
}

}  // namespace orvvpp::ctrl
