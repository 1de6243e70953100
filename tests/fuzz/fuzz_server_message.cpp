// Fuzz target: a server message as the daemon meets it. The periodic analysis when it is
// queued, then the factory and the command it makes, executed against a loopback logger
// service, and the command's output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzCommand.h"
#include "command/HelloMessage.h"
#include "command/MessageTypeFactory.h"
#include "data/PeriodicData.h"

using namespace orvvpp;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vppcmd_fuzz::startCommandFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string message = vppcmd_fuzz::inputText(data, size);

    data::PeriodicData record(message);
    if (record.isDue() && !record.isOneShot()) {
        record.scheduleNext();
    }
    // What the wait queue asks of a record.
    if (record.getPeriod() < 0 && record.isDue()) {
        std::abort();
    }
    (void)record.getCommandKind();
    (void)record.getNumber();
    (void)record.isStop();
    (void)record.isTargetAll();

    std::unique_ptr<command::MessageTypeBase> cmd = command::MessageTypeFactory().CreateCmdInfoObj(message);
    // The hello's output reads the gateway's files and asks the package manager: its
    // analysis has a target of its own.
    if (cmd == nullptr || dynamic_cast<command::HelloMessage*>(cmd.get()) != nullptr) {
        return 0;
    }
    if (cmd->hasExecution()) {
        cmd->execCommand();
    }
    if (cmd->hasOutput()) {
        vppcmd_fuzz::checkOutput(cmd->getOutputData());
    }
    return 0;
}
