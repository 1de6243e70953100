// The start's check of what libmosquitto sends and how DUP flags are read; run on setup's thread, read by any.
#pragma once

#include "mqttif_config.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mqttif {

// The whole check's bound; on loopback it takes a few milliseconds.
constexpr auto SELF_TEST_BUDGET = std::chrono::seconds(2);

// What the check found and what the layer does about it.
struct SelfTestResult {
    bool ran = false;                   // false: it could not run here (no loopback socket); nothing is changed
    std::string notRun;                 // why it could not run
    std::vector<std::string> problems;  // each names one mismatch
    bool useV311 = false;               // fall-back: every connect uses MQTT 3.1.1
    bool dupUnreadable = false;         // fall-back: every message may be a redelivery
    std::string fallBack;               // what the fall-back is, for the error line and the status
};

// For tests: alters the CONNECT packet the listener parses, and which of the throw-away
// client's log lines are read for DUP flags (false: the line is left out). Empty: as they come.
struct SelfTestHook {
    std::function<void(std::string& connectPacket)> connect;
    std::function<bool(const char* line)> logLine;
};
void setSelfTestHook(SelfTestHook hook);

// The mismatches of one CONNECT packet (fixed header included) with what selectProtocol was
// asked for: the protocol level, and for MQTT 5 the Session Expiry Interval and Maximum Packet
// Size properties (each present with its value when not 0, absent otherwise). Empty: it matches.
std::vector<std::string> connectProblems(const std::string& packet, bool v311, std::uint32_t sessionExpiry,
                                         std::uint32_t maxPacketSize);

// The length of the first whole packet of `buffer`, 0 while it is incomplete; SIZE_MAX when it
// cannot be one.
std::size_t wholePacket(const std::string& buffer);
// A QoS 1 PUBLISH of the payload "1" on `topic` (short), for MQTT 5 with no properties.
std::string publishPacket(bool v5, bool dup, int mid, const std::string& topic);

// Runs the check for `config` with a throw-away client against a listener of its own on
// 127.0.0.1, within SELF_TEST_BUDGET. Changes nothing in the layer.
SelfTestResult runSelfTest(const Config& config);

// setup: runs the check and keeps its verdict for the session; on a mismatch one error line, a
// counter, a note in the status and the fall-back. Never fails the start.
void selfTestAtSetup(const Config& config);
// initialize: forgets the last verdict and the counter.
void resetSelfTest();
// The verdict kept, read by the session's threads.
bool selfTestForcesV311();
bool dupFlagsTrusted();
unsigned long long selfTestFailures();
// "" or the note that the status line carries after the link's state.
std::string selfTestNote();

}  // namespace mqttif
