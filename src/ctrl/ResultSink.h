// Where a worker hands the result of its command: the application's publisher.
#pragma once

#include <string>

namespace orvvpp::ctrl {

// Called on the worker's own thread; an implementation guards itself.
class ResultSink {
public:
    virtual ~ResultSink() = default;
    // Takes one non-empty result text to publish.
    virtual void publish(std::string text) = 0;
};

}  // namespace orvvpp::ctrl
