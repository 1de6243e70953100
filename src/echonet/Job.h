// One piece of work for a device and the state of its exchange; owned by the ECHONET thread
// once it leaves the request queue.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "echonet/DeviceKey.h"
#include "echonet/Eoj.h"
#include "echonet/Outcome.h"

namespace orvvpp::echonet {

using Clock = std::chrono::steady_clock;

struct Job {
    // Probe: the unicast Get of a discovered object's maker code, serial and maps.
    enum Kind { Read, Write, Probe };
    Kind kind = Read;
    DeviceKey key;              // Read, Write
    uint8_t epc = 0;            // Read, Write
    std::vector<uint8_t> edt;   // Write
    Done done;                  // Read, Write
    bool overloaded = false;    // refused at the queue: only `done` is kept
    Clock::time_point parkedUntil{};  // waiting for a discovery to find the device
};

// The exchange in flight on one device.
struct InFlight {
    Job job;
    uint16_t tid = 0;
    Clock::time_point deadline{};
    unsigned sendsLeft = 0;
};

// The requests for one object at one address: at most one in flight, the rest in order.
struct Lane {
    in_addr_t address = 0;
    Eoj eoj;
    std::optional<InFlight> current;
    std::deque<Job> waiting;
};

}  // namespace orvvpp::echonet
