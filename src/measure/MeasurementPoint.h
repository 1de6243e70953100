// One measurement point from the settings: what the answer names it, where its value comes
// from and how often; immutable after the settings are read.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "measure/Decoding.h"
#include "measure/MeasurementSource.h"

namespace orvvpp::measure {

struct MeasurementPoint {
    std::string id;  // MeasurementId
    std::string name;
    std::string unit;
    std::string branch;
    std::string device;
    Decoding decoding;
    std::chrono::milliseconds interval{60000};
    std::shared_ptr<MeasurementSource> source;
};

}  // namespace orvvpp::measure
