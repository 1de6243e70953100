// Result texts waiting to be published: those queued while publishing is closed, and the
// replies of the network thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <string>

#include <spdlog/spdlog.h>

namespace orvvpp::ctrl {

// Owned by the Publisher; pushed by any number of threads, popped by whichever publishes, under
// the Publisher's lock.
class OutputDataQueue {
public:
    OutputDataQueue() = default;
    virtual ~OutputDataQueue() = default;

    void init();
    int32_t push(std::string text);
    std::string pop();

private:
    std::shared_ptr<spdlog::logger> _logger;
    std::queue<std::string, std::deque<std::string>> _queue;  // guarded by _mutex
    std::mutex _mutex;
};

}  // namespace orvvpp::ctrl
