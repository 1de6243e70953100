// Dispatches each request to the route registered for its command (front thread; routes added before start).
#include "loggerapp/Router.h"

#include <utility>

#include "front/RefusalCode.h"

namespace orvvpp::loggerapp {

// operator[] creates a zeroed tally the first time a command is seen; a failure is counted twice,
// once in the total and once under its detail code.
void RouteCounts::count(const std::string& command, const front::Response& response) {
    std::lock_guard<std::mutex> lock(_mutex);
    Tally& tally = _tallies[command];
    if (response.succeeded()) {
        ++tally.succeeded;
    } else {
        ++tally.failed;
        ++tally.failures[response.code];
    }
}

// The copy is made under the lock, so the caller reads it without holding the mutex.
std::map<std::string, RouteCounts::Tally> RouteCounts::snapshot() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _tallies;
}

void Router::add(const std::string& command, Route route) {
    _routes[command] = std::move(route);
}

// An unknown command is counted under OTHER_COMMANDS rather than under its own name, and is
// answered before this call returns.
void Router::handle(front::Request request, front::Completion done) {
    const auto found = _routes.find(request.command);
    if (found == _routes.end()) {
        const front::Response refusal = front::Response::failure(front::code::UNKNOWN_COMMAND, "command");
        _counts->count(OTHER_COMMANDS, refusal);
        done(refusal);
        return;
    }
    // The completion keeps its own shared_ptr to the counts and its own copy of the command name,
    // because it may run on a backend's thread after this call returns and after the request has
    // been moved into the route.
    const std::shared_ptr<RouteCounts> counts = _counts;
    std::string command = request.command;
    found->second(std::move(request),
                  front::Completion([counts, command = std::move(command), done](front::Response response) {
                      counts->count(command, response);
                      done(std::move(response));
                  }));
}

}  // namespace orvvpp::loggerapp
