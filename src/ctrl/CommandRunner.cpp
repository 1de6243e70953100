// The job of one worker thread: the command made, run with retries, and its result delivered.
#include "ctrl/CommandRunner.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "command/MessageTypeFactory.h"
#include "proc/LogFile.h"
#include "wire/LogLocation.h"

namespace orvvpp::ctrl {

CommandRunner::CommandRunner(const data::SettingData& setting, std::shared_ptr<spdlog::logger> logger)
    : _setting(setting), _logger(std::move(logger)) {}

// Makes the command from the tree when one is given, moving the value out of the shared tree, or
// else parses `message` again. Returns false only when no command could be made or its output
// could not be made; a failed execution still goes on to deliver whatever output the command has.
bool CommandRunner::run(const std::string& message, std::shared_ptr<picojson::value> parsed, ResultSink& sink) {
    _logger->info(DEZ_AT("  start executeOrder"));
    command::MessageTypeFactory factory;
    std::unique_ptr<command::MessageTypeBase> cmd = parsed ? factory.CreateCmdInfoObj(message, std::move(*parsed))
                                                           : factory.CreateCmdInfoObj(message);
    // Nothing was made, so nothing runs or is published; the false return leaves the answer to the
    // caller.
    if (!cmd) {
        _logger->warn(DEZ_AT("    json format is wrong"));
        _logger->warn(DEZ_AT("    exit  thread"));
        return false;
    }
    if (!cmd->hasExecution()) {
        // The hello and the failure reply: routine, however often the server makes them.
        _logger->log(proc::LogFile::ROUTINE, spdlog::level::warn, DEZ_AT("    no execution command : name -> {}"),
                     cmd->getCommandName());
        _logger->flush();
    } else {
        _logger->debug(DEZ_AT(" execute command name -> {}"), cmd->getCommandName());
        _logger->debug(DEZ_AT("    !!!!! EXECUTE !!!!! : platform -> {}, group -> {}, substrate code -> {}"),
                       _setting.getPlatform(), _setting.getGroupName(), _setting.getSubstrateCode());
        _logger->flush();
        // The result of execute is not checked here: after its last failed attempt the command
        // still delivers its output, which tells the server of the failure.
        execute(*cmd);
    }
    // Published from this thread at once: waking the main loop for it would cost a thread switch.
    const bool delivered = deliver(sink, *cmd);

    _logger->info(DEZ_AT("  end executeOrder"));
    // A flush that throws is caught, so the delivery result is still returned.
    try {
        _logger->flush();
    } catch (const std::exception&) {
        _logger->info(DEZ_AT("  Exception : _logger->flush()"));
    }
    return delivered;
}

int32_t CommandRunner::execute(command::MessageTypeBase& cmd) {
    // A negative wait is treated as 0 below. Because the loop is a do-while, a retry count of 0 or
    // less still gives one attempt. For example, with exec_retry_num 3 and results -1, -1, 0, the
    // command runs three times, waits twice and returns 0.
    const int32_t waitMicros = _setting.number(data::keys::exec_retry_wait_interval);
    const int32_t retryNum = _setting.number(data::keys::exec_retry_num);
    int32_t result = 0;
    int32_t attempts = 0;
    do {
        // There is no wait before the first attempt; each retry first sleeps, then logs how many
        // attempts were made so far.
        if (result != 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(std::max<int32_t>(0, waitMicros)));
            _logger->debug(DEZ_AT("    !!!!! EXECUTE !!!!! : retry count -> {}"), attempts);
        }
        try {
            result = cmd.execCommand();
        } catch (const std::exception& e) {
            _logger->error(DEZ_AT("  Exception in execCommand : name -> {} : {}"), cmd.getCommandName(),
                           e.what());
            // An exception counts as a failed attempt, so the loop retries it like a non-zero
            // result.
            result = -1;
        }
        ++attempts;
    } while (result != 0 && attempts < retryNum);
    return result;
}

bool CommandRunner::deliver(ResultSink& sink, command::MessageTypeBase& cmd) {
    // A command with no output has nothing to publish, which is not a failure.
    if (!cmd.hasOutput()) {
        _logger->debug(DEZ_AT("    !!!!! RESULT !!!!! : no output in the command"));
        return true;
    }
    std::string text;
    bool made = true;
    try {
        text = cmd.getOutputData();
    } catch (const std::exception& e) {
        _logger->error(DEZ_AT("  Exception in getOutputData : name -> {} : {}"), cmd.getCommandName(),
                       e.what());
        made = false;
    }
    // When getOutputData threw, `made` is false and the caller answers the command. When the
    // output is simply empty, it counts as success with nothing published.
    if (text.empty()) {
        _logger->debug(DEZ_AT("    !!!!! RESULT !!!!! : Hello did not send"));
        return made;
    }
    _logger->debug(DEZ_AT("    !!!!! RESULT !!!!! : result str -> {}"), text);
    sink.publish(std::move(text));
    return true;
}

}  // namespace orvvpp::ctrl
