// The main loop of the application object and the two ends of the server traffic.
#include <exception>
#include <system_error>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "LogLocation.h"
#include "command/MessageFormat.h"
#include "dez_cmd.h"

namespace orvvpp {

// The hello request goes into the receive queue like a server message, so the passes below handle
// it the same way.
void dez_cmd::startMain() {
    _logger->info("[{}:{}]    !!!!! create hello message and add receive queue !!!!!", DEZ_LOC);
    _logger->flush();
    _receiveQueue.push(command::makeHelloRequest(_setting->getIntValue("ack_timeout")));
    _logger->info("[{}:{}]  === Waiting to receive instructions from the server ===", DEZ_LOC);
    _logger->flush();

    // setting_wait is in milliseconds, as the systemd status shows; it is widened to 64 bits
    // before the factor of 1000, so 3,000,000 ms gives 3,000,000,000 instead of overflowing int32.
    const int32_t settingWait = _setting->getIntValue("setting_wait");
    _systemd.ready("waiting setting_wait (" + std::to_string(settingWait) + " ms)");
    sleepUnlessStopped(static_cast<int64_t>(settingWait) * 1000);
    _systemd.status("serving");
    const int64_t passInterval = static_cast<int64_t>(_setting->getIntValue("execute_wait_interval")) * 1000;
    // Each pass sleeps first, so the first pass comes one execute_wait_interval after
    // setting_wait. The order lets a message received in this pass start in the same pass, and it
    // publishes whatever workers have queued by the end.
    while (!stopRequested()) {
        sleepUnlessStopped(passInterval);
        receivePass();
        choosePass();
        startWorkersPass();
        publishPass();
    }
    _logger->info("[{}:{}]  === exit main proc === ", DEZ_LOC);
    _logger->flush();
}

void dez_cmd::receivePass() {
    // The pop comes before the isEmpty check, so each pass pops once even when nothing arrived;
    // empty texts never reach the wait queue.
    do {
        const std::string text = _receiveQueue.pop();
        if (!text.empty()) {
            _waitExecQueue.add(text);
        }
    } while (!_receiveQueue.isEmpty());
}

void dez_cmd::choosePass() {
    // Counted before taking, so the log shows how many were waiting before this pass, not how many
    // remain.
    const std::size_t waiting = _waitExecQueue.size();
    std::vector<ctrl::ExecuteData> chosen;
    const int32_t taken = _waitExecQueue.getExecuteData(chosen, _setting->getIntValue("num_concurrent_exec"));
    // Nothing chosen: nothing is logged or queued.
    if (taken <= 0) {
        return;
    }
    _logger->info("[{}:{}]  execution this time / waiting data num -> {} / {}", DEZ_LOC, taken, waiting);
    for (auto& item : chosen) {
        _executeQueue.push(std::move(item));
    }
}

void dez_cmd::startWorkersPass() {
    // An empty message ends the loop, so every command that choosePass queued is started in this
    // same pass.
    for (ctrl::ExecuteData chosen = _executeQueue.pop(); !chosen.message.empty(); chosen = _executeQueue.pop()) {
        startWorker(std::move(chosen));
    }
}

// The worker owns the run mark of a periodic entry: it ends when the command has ended,
// however it ended, or with the job when no thread could be started.
void dez_cmd::startWorker(ctrl::ExecuteData chosen) {
    // Copied before chosen is moved into the job, so the failure log below still has the message.
    const std::string message = chosen.message;
    // Shared, since a job must be copyable; the job alone uses it.
    auto command = std::make_shared<ctrl::ExecuteData>(std::move(chosen));
    try {
        _workers.run([this, command] {
            // Moving the run mark into a local ties it to this thread: it is released when the
            // lambda returns, after executeOrder has ended or thrown.
            const data::RunMark run = std::move(command->run);
            try {
                executeOrder(_outputQueue, command->message);
            } catch (const std::exception& e) {
                _logger->error("[{}:{}]  Exception in executeOrder : {} : message -> {}", DEZ_LOC, e.what(),
                               command->message);
            }
        });
    } catch (const std::system_error& e) {
        _logger->error("[{}:{}]  cannot start a worker thread : {} : message -> {}", DEZ_LOC, e.what(), message);
        _logger->flush();
    }
}

void dez_cmd::publishPass() {
    // Drains the output queue until an empty text comes back; a failed publish is only logged and
    // the text is not queued again.
    for (std::string text = _outputQueue.pop(); !text.empty(); text = _outputQueue.pop()) {
        _logger->debug("[{}:{}]  start Send Data : Send Data -> {}", DEZ_LOC, text);
        _logger->flush();
        const int32_t result = sendToServer(text);
        _logger->debug("[{}:{}]  end Send Data (MQTT publish) -> {} ({})", DEZ_LOC,
                       result == 0 ? "success" : "failed", result);
    }
}

void dez_cmd::receiveFromServer(const char* topic, const char* message) {
    _logger->info("[{}:{}]  receive form server : subscribe topic -> {} : message -> {}", DEZ_LOC,
                  topic != nullptr ? topic : "", message != nullptr ? message : "");
    // A null or empty message is logged above but never queued; a message whose topic is null is
    // dropped after the debug log.
    if (message == nullptr || message[0] == '\0') {
        return;
    }
    _logger->debug("[{}:{}]    add Receive Queue", DEZ_LOC);
    _logger->flush();
    if (topic != nullptr) {
        _receiveQueue.push(message);
    }
}

int32_t dez_cmd::sendToServer(const std::string& text) {
    _logger->info("[{}:{}]  send to server : publish message -> {}", DEZ_LOC, text);
    // The logs read 0 as success; any other result is passed to the caller unchanged.
    const int32_t result = _upperConn->dataSender(text);
    _logger->info("[{}:{}]  publish finish : result -> {}({})", DEZ_LOC, result == 0 ? "success" : "failed", result);
    return result;
}

}  // namespace orvvpp
