// Discovery timing and instance lists; owned and run by the ECHONET thread.
#include "echonet/Discovery.h"

namespace orvvpp::echonet {

Discovery::Discovery(const EchonetSettings& settings)
    : _interval(settings.discoveryInterval),
      _holdoff(settings.discoveryHoldoff),
      // Long enough for the answers and for each found object's own Get with its resends.
      _listen(settings.requestTimeout * (2 + settings.retries)) {}

bool Discovery::mayStartEarly(Clock::time_point now) const {
    return !_started || now - _last >= _holdoff;
}

void Discovery::started(Clock::time_point now, uint16_t tid) {
    _started = true;
    _last = now;
    _tid = tid;
    _next = now + _interval;
}

bool Discovery::listening(Clock::time_point now) const {
    return _started && now - _last < _listen;
}

std::vector<Eoj> Discovery::instances(const std::vector<uint8_t>& edt) {
    std::vector<Eoj> out;
    if (edt.empty()) {
        return out;
    }
    const std::size_t count = edt[0];
    for (std::size_t i = 0; i < count && 1 + 3 * (i + 1) <= edt.size(); ++i) {
        const Eoj eoj{edt[1 + 3 * i], edt[2 + 3 * i], edt[3 + 3 * i]};
        if (eoj.classCode() != NODE_PROFILE_CLASS) {
            out.push_back(eoj);
        }
    }
    return out;
}

}  // namespace orvvpp::echonet
