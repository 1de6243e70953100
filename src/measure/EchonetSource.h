// A measurement source that reads one EPC of an ECHONET Lite device through EchonetService;
// immutable, its reads answered on the ECHONET thread.
#pragma once

#include "echonet/DeviceKey.h"
#include "echonet/EchonetService.h"
#include "measure/MeasurementSource.h"

namespace orvvpp::measure {

class EchonetSource : public MeasurementSource {
public:
    EchonetSource(echonet::EchonetService& service, echonet::DeviceKey device, uint8_t epc)
        : _service(service), _device(std::move(device)), _epc(epc) {}
    void read(Result result) override;
    std::string describe() const override;

private:
    echonet::EchonetService& _service;
    const echonet::DeviceKey _device;
    const uint8_t _epc;
};

}  // namespace orvvpp::measure
