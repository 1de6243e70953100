// Dispatches each request to the route registered for its command (front thread; routes added before start).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "front/Completion.h"
#include "front/Request.h"
#include "front/RequestHandler.h"

namespace orvvpp::loggerapp {

// What the Router counts per command: answers by outcome, failures by detail code. Any
// thread (its own mutex): answers come from the backends' threads.
class RouteCounts {
public:
    struct Tally {
        std::uint64_t succeeded = 0;
        std::uint64_t failed = 0;
        std::map<std::string, std::uint64_t> failures;  // detail code -> count
    };
    void count(const std::string& command, const front::Response& response);
    // A copy, for the statistics.
    std::map<std::string, Tally> snapshot() const;

private:
    mutable std::mutex _mutex;
    std::map<std::string, Tally> _tallies;  // guarded by _mutex
};

// Built by main: each backend adds its routes (loggerapp/*Routes.cpp) before the front
// starts; from then on the table is read-only and handle() runs on the front thread. A
// command without a route is answered UNKNOWN_COMMAND at once.
class Router : public front::RequestHandler {
public:
    using Route = std::function<void(front::Request, front::Completion)>;
    // The name under which commands without a route are counted, so that the table of counts
    // stays as small as the table of routes.
    static constexpr const char* OTHER_COMMANDS = "other";

    // Serves `command` with `route`; a second route for one command replaces the first.
    void add(const std::string& command, Route route);
    bool has(const std::string& command) const { return _routes.count(command) != 0; }

    void handle(front::Request request, front::Completion done) override;

    const RouteCounts& counts() const { return *_counts; }

private:
    std::map<std::string, Route> _routes;  // filled before start, then read-only
    const std::shared_ptr<RouteCounts> _counts = std::make_shared<RouteCounts>();
};

}  // namespace orvvpp::loggerapp
