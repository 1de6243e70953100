// The execution worker: one command text made into a command object, run and output.
#include <exception>
#include <memory>

#include "ctrl/CommandRunner.h"
#include "wire/LogLocation.h"
#include "command/MessageTypeFactory.h"
#include "app/dez_cmd.h"

namespace orvvpp::app {

void dez_cmd::executeOrder(ctrl::OutputDataQueue& output, const std::string& message,
                           std::shared_ptr<picojson::value> parsed) {
    _logger->info(DEZ_AT("  start executeOrder"));
    command::MessageTypeFactory factory;
    std::unique_ptr<command::MessageTypeBase> cmd = parsed ? factory.CreateCmdInfoObj(message, std::move(*parsed))
                                                           : factory.CreateCmdInfoObj(message);
    if (!cmd) {
        _logger->warn(DEZ_AT("    json format is wrong"));
        _logger->warn(DEZ_AT("    exit  thread"));
        return;
    }

    ctrl::CommandRunner runner(*_setting, _logger);
    if (!cmd->hasExecution()) {
        // The hello and the failure reply: routine, however often the server makes them.
        _logger->log(proc::LogFile::ROUTINE, spdlog::level::warn, DEZ_AT("    no execution command : name -> {}"),
                     cmd->getCommandName());
        _logger->flush();
    } else {
        _logger->debug(DEZ_AT(" execute command name -> {}"), cmd->getCommandName());
        _logger->debug(DEZ_AT("    !!!!! EXECUTE !!!!! : platform -> {}, group -> {}, substrate code -> {}"),
                       _setting->getPlatform(), _setting->getGroupName(), _setting->getSubstrateCode());
        _logger->flush();
        runner.execute(*cmd);
    }
    runner.deliver(output, *cmd);
    // Sent from this thread at once: waking the main loop for it would cost a thread switch.
    publishPass();

    _logger->info(DEZ_AT("  end executeOrder"));
    try {
        _logger->flush();
    } catch (const std::exception&) {
        _logger->info(DEZ_AT("  Exception : _logger->flush()"));
    }
}

}  // namespace orvvpp::app
