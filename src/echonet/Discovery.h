// When to look for devices and how to read the instance lists that come back; owned and run
// by the ECHONET thread.
#pragma once

#include <cstdint>
#include <vector>

#include "echonet/EchonetSettings.h"
#include "echonet/Eoj.h"
#include "echonet/Job.h"

namespace orvvpp::echonet {

// A multicast Get of every node profile's instance list (0xD6) at start and every interval;
// a request for an unknown device may start one earlier, at most once per hold-off. The
// answers to one discovery are taken until the next starts.
class Discovery {
public:
    explicit Discovery(const EchonetSettings& settings);

    // Whether the periodic discovery is due.
    bool due(Clock::time_point now) const { return now >= _next; }
    // Whether a request for an unknown device may start one now.
    bool mayStartEarly(Clock::time_point now) const;
    void started(Clock::time_point now, uint16_t tid);
    // Whether answers may still come in: a request for an unknown device waits for them.
    bool listening(Clock::time_point now) const;
    Clock::time_point nextDue() const { return _next; }
    bool isDiscoveryTid(uint16_t tid) const { return _started && tid == _tid; }

    // The objects of an instance list (0xD5, 0xD6): a count, then as many EOJs as the bytes
    // hold. The node profile is left out.
    static std::vector<Eoj> instances(const std::vector<uint8_t>& edt);

private:
    Clock::duration _interval;
    Clock::duration _holdoff;
    Clock::duration _listen;
    Clock::time_point _next{};  // the first discovery is due at once
    Clock::time_point _last{};
    bool _started = false;
    uint16_t _tid = 0;
};

}  // namespace orvvpp::echonet
