// The measurement poller's thread: due times, and reads handed to the sources.
#include "measure/Poller.h"

#include <chrono>

#include "wire/LogLocation.h"

namespace orvvpp::measure {

using Clock = std::chrono::steady_clock;

// _latest and _busy are built from _points; the header declares _points first, so it is filled
// before they read it. _busy holds one flag per point, all value-initialised to false.
Poller::Poller(std::vector<MeasurementPoint> points, std::shared_ptr<spdlog::logger> logger)
    : _points(std::move(points)),
      _logger(std::move(logger)),
      _latest(std::make_shared<LatestValues>(_points)),
      _busy(std::make_shared<std::vector<std::atomic<bool>>>(_points.size())) {}

Poller::~Poller() { stop(); }

// With no points no thread is made. A thread that is already running is not replaced, so a second
// start does nothing.
void Poller::start() {
    if (!_points.empty() && !_thread.joinable()) {
        _thread = std::thread([this] { run(); });
    }
}

// _stopping is set under the mutex, so run, which tests it with the mutex held, cannot miss the
// wake-up between its test and its wait.
void Poller::stop() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    if (_thread.joinable()) {
        _thread.join();
    }
}

void Poller::run() {
    // Every due time starts at now, so each point is read on the first pass.
    std::vector<Clock::time_point> due(_points.size(), Clock::now());
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_stopping) {
        const Clock::time_point now = Clock::now();
        // The wait is capped at an hour from now, even when no point is due sooner.
        Clock::time_point next = now + std::chrono::hours(1);
        for (std::size_t i = 0; i < _points.size(); ++i) {
            if (now >= due[i]) {
                readPoint(i);
                // The next read at the next multiple of the interval, not drifting with load.
                while (due[i] <= now) {
                    // Example: interval 10 s, due at 0, now at 25. Due steps to 10, 20 and then
                    // 30, so the next read is at 30 and the missed rounds are not made up.
                    due[i] += _points[i].interval;
                }
            }
            next = std::min(next, due[i]);
        }
        // The mutex is released only while waiting. Stop's notify or the earliest due time wakes
        // the thread.
        _wake.wait_until(lock, next, [this] { return _stopping; });
    }
}

void Poller::readPoint(std::size_t index) {
    auto& busy = (*_busy)[index];
    // exchange tests and sets the flag in one step. True means this point's previous read has not
    // called back yet, so the round counts as failed and the source is not asked twice.
    if (busy.exchange(true)) {
        _latest->failed(index);
        _logger->warn(DEZ_AT("  measure : {} still reading {}: this round is skipped"), _points[index].id,
                      _points[index].source->describe());
        return;
    }
    const MeasurementPoint& point = _points[index];
    // The callback may run on the source's thread after the Poller is gone, so it captures copies
    // of the shared pointers, the index, the decoding and the id, never this.
    point.source->read([latest = _latest, busyFlags = _busy, index, decoding = point.decoding,
                        logger = _logger, id = point.id](std::optional<std::vector<uint8_t>> data) {
        std::optional<std::string> value;
        if (data) {
            value = decoding.text(*data);
        }
        // A read that brought no data and one that decoding turns into nothing both end as failed.
        if (value) {
            latest->store(index, std::move(*value), localTimeText());
        } else {
            latest->failed(index);
            logger->warn(DEZ_AT("  measure : {} read failed; its last value stays"), id);
        }
        (*busyFlags)[index] = false;
    });
}

}  // namespace orvvpp::measure
