// The table of latest measured values; any thread, under its mutex.
#include "measure/LatestValues.h"

#include <ctime>

namespace orvvpp::measure {

// The records are indexed by position in `points`; value and time start empty and every _read flag
// starts false, so snapshot leaves each point out until its first store.
LatestValues::LatestValues(const std::vector<MeasurementPoint>& points) {
    for (const MeasurementPoint& point : points) {
        _records.push_back(LatestRecord{point.id, point.name, point.unit, point.branch, point.device, {}, {}});
    }
    _read.assign(points.size(), false);
}

// The atomic counter is raised before the lock and even for an out-of-range index, which changes
// no record.
void LatestValues::store(std::size_t index, std::string value, std::string time) {
    ++_good;
    std::lock_guard<std::mutex> lock(_mutex);
    if (index < _records.size()) {
        _records[index].value = std::move(value);
        _records[index].time = std::move(time);
        _read[index] = true;
    }
}

// Only counted: the index is unused and the point keeps its last good value and time.
void LatestValues::failed(std::size_t) {
    ++_failed;
}

std::vector<LatestRecord> LatestValues::snapshot() const {
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<LatestRecord> out;
    for (std::size_t i = 0; i < _records.size(); ++i) {
        if (_read[i]) {
            out.push_back(_records[i]);
        }
    }
    return out;
}

std::size_t LatestValues::neverRead() const {
    std::lock_guard<std::mutex> lock(_mutex);
    std::size_t count = 0;
    for (bool read : _read) {
        count += read ? 0 : 1;
    }
    return count;
}

std::string localTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's struct instead of a shared one, so any thread may call this;
    // 32 bytes hold the 19 characters and the terminating NUL.
    localtime_r(&now, &local);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace orvvpp::measure
