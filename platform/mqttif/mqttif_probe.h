// What the layer's tests may ask beyond the C interface of mqttif.h.
#pragma once

namespace mqttif {

// The socket of the current broker connection, or -1 without a session.
int brokerSocket();

}  // namespace mqttif
