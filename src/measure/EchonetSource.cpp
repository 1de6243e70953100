// Measurement reads over ECHONET Lite; answered on the ECHONET thread.
#include "measure/EchonetSource.h"

#include <fmt/format.h>

namespace orvvpp::measure {

void EchonetSource::read(Result result) {
    _service.read(_device, _epc, [result = std::move(result)](echonet::Outcome outcome) {
        if (outcome.kind == echonet::Outcome::Ok) {
            result(std::move(outcome.edt));
        } else {
            result(std::nullopt);
        }
    });
}

std::string EchonetSource::describe() const {
    return fmt::format("ECHONET {} EPC 0x{:02X}", _device.text(), _epc);
}

}  // namespace orvvpp::measure
