// What the application may ask of the MQTT layer beyond the C interface of mqttif.h.
#pragma once

#include <string>

namespace mqttif {

// A descriptor that becomes readable when the application is asked to stop (its signalfd):
// setup then gives up at once instead of trying the remaining brokers. -1: none. Only polled,
// never read.
void setStopDescriptor(int fd);

// One line on the state of the broker link, for a service manager's status: "serving,
// connected to URI" while connected, "broker unreachable since HH:MM:SS (reason), next attempt
// in N s" while not; empty without a session.
std::string statusText();

}  // namespace mqttif
