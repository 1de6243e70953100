// The latest good value of each measurement point and its local time; written by the sources'
// threads, read by the front's; guarded by its own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measure/MeasurementPoint.h"

namespace orvvpp::measure {

struct LatestRecord {
    std::string id, name, unit, branch, device;
    std::string time;   // local "YYYY-MM-DD HH:MM:SS" of the read
    std::string value;  // decoded text
};

class LatestValues {
public:
    explicit LatestValues(const std::vector<MeasurementPoint>& points);

    // A good read; a point's failed read leaves its last good value and time as they were.
    void store(std::size_t index, std::string value, std::string time);
    void failed(std::size_t index);
    // One record per point read at least once, in the order of the settings.
    std::vector<LatestRecord> snapshot() const;

    uint64_t goodReads() const { return _good; }
    uint64_t failedReads() const { return _failed; }
    // Points with no good read yet: left out of every answer.
    std::size_t neverRead() const;

private:
    mutable std::mutex _mutex;
    std::vector<LatestRecord> _records;  // guarded by _mutex; the names immutable
    std::vector<bool> _read;             // guarded by _mutex
    std::atomic<uint64_t> _good{0};
    std::atomic<uint64_t> _failed{0};
};

// Local time as "YYYY-MM-DD HH:MM:SS".
std::string localTimeText();

}  // namespace orvvpp::measure
