// What the layer's tests, and the daemon's status line, may ask beyond the C interface of mqttif.h.
#pragma once

#include <chrono>
#include <string>

namespace mqttif {

// The socket of the current broker connection, or -1 without a session.
int brokerSocket();

// A descriptor that becomes readable when the application is asked to stop (its signalfd):
// setup then gives up at once instead of trying the remaining brokers. -1: none. Only polled,
// never read.
void setStopDescriptor(int fd);

// One line on the state of the broker link, for a service manager's status: "serving,
// connected to URI" while connected, "broker unreachable since HH:MM:SS (reason), next attempt
// in N s" while not; empty without a session.
std::string statusText();

// Pauses between rounds of connection attempts: 1 s after the first failed round, doubling up
// to a maximum, each spread at random by +-20 % so that a fleet that lost its broker at the
// same moment does not come back in one wave.
class ReconnectBackoff {
public:
    explicit ReconnectBackoff(int maxSeconds) : _maxSeconds(maxSeconds) {}
    // The next pause; `unitRandom` (from [0, 1)) picks it within the spread.
    std::chrono::milliseconds next(double unitRandom);
    // After a connection that was accepted and subscribed: the next pause is 1 s again.
    void reset() { _step = 0; }

private:
    int _maxSeconds;
    unsigned _step = 0;
};

}  // namespace mqttif
