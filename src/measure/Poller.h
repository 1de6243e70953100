// Reads every measurement point on its interval: one thread of its own that only hands reads
// to the sources; their results land in LatestValues from the sources' threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "measure/LatestValues.h"
#include "measure/MeasurementPoint.h"

namespace orvvpp::measure {

class Poller {
public:
    Poller(std::vector<MeasurementPoint> points, std::shared_ptr<spdlog::logger> logger);
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    void start();
    // Ends the thread; reads already handed to a source still land (LatestValues outlives them
    // through the shared pointer each read holds).
    void stop();

    const std::vector<MeasurementPoint>& points() const { return _points; }
    const LatestValues& latest() const { return *_latest; }

private:
    void run();
    void readPoint(std::size_t index);

    const std::vector<MeasurementPoint> _points;  // immutable
    std::shared_ptr<spdlog::logger> _logger;
    std::shared_ptr<LatestValues> _latest;  // its own mutex
    // Whether a point's read is still out, so that a slow device is not asked twice at once.
    std::shared_ptr<std::vector<std::atomic<bool>>> _busy;
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stopping = false;  // guarded by _mutex
    std::thread _thread;
};

}  // namespace orvvpp::measure
