// Where a measurement point's bytes come from; implementations hand a read to their own
// service, whose thread calls back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvvpp::measure {

class MeasurementSource {
public:
    // The bytes read, or nullopt when the read failed; called once, from the source's thread.
    using Result = std::function<void(std::optional<std::vector<uint8_t>>)>;
    virtual ~MeasurementSource() = default;
    virtual void read(Result result) = 0;
    // For logs: "ECHONET 0x027901/0x000005/PV0001 EPC 0xE0".
    virtual std::string describe() const = 0;
};

}  // namespace orvvpp::measure
