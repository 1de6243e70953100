// The stop's answers: the failure reply for each command that was accepted and will not run.
#include <utility>

#include "wire/LogLocation.h"
#include "app/dez_cmd.h"

namespace orvvpp::app {

void dez_cmd::answerUnstarted(const std::string& message, picojson::value* parsed) {
    std::string reply = ctrl::WaitingLimit::unstartedReply(message, parsed);
    if (!reply.empty()) {
        _stopReplies.push_back(std::move(reply));
    }
}

// Before the wait for the running commands, so that the server learns at once which of its
// commands will not run; the results that the workers publish meanwhile wait for the lock.
std::size_t dez_cmd::publishStopReplies(Clock::time_point deadline) {
    std::size_t unsent = 0;
    {
        std::lock_guard<std::mutex> lock(_publishMutex);
        for (const std::string& text : _stopReplies) {
            if (!_publishOpen || Clock::now() >= deadline || sendToServer(text) != 0) {
                ++unsent;
            }
        }
    }
    if (!_stopReplies.empty()) {
        _logger->info(DEZ_AT("    answered at stop : not started -> {} : unanswered -> {}"),
                      _stopReplies.size() - unsent, unsent);
        _logger->flush();
    }
    _stopReplies.clear();
    return unsent;
}

}  // namespace orvvpp::app
