// The main loop of the application object and the two ends of the server traffic.
#include <thread>

#include "LogLocation.h"
#include "dez_cmd.h"

namespace orvvpp {

void dez_cmd::startMain() {
    // Until the command pipeline arrives the loop only waits for a stop request.
    while (!stopRequested()) {
        sleepUnlessStopped(1000000);
    }
    _logger->info("[{}:{}]  === exit main proc === ", DEZ_LOC);
    _logger->flush();
}

void dez_cmd::receiveFromServer(const char* topic, const char* message) {
    _logger->info("[{}:{}]  receive form server : subscribe topic -> {} : message -> {}", DEZ_LOC,
                  topic != nullptr ? topic : "", message != nullptr ? message : "");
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
    const int32_t result = _upperConn->dataSender(text);
    _logger->info("[{}:{}]  publish finish : result -> {}({})", DEZ_LOC, result == 0 ? "success" : "failed", result);
    return result;
}

}  // namespace orvvpp
