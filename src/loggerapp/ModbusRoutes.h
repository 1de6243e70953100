// The Modbus routes of the Router: SendDeviceCommand to the ModbusService (front thread in,
// Modbus threads out).
#pragma once

#include "front/Completion.h"
#include "front/Request.h"
#include "loggerapp/Router.h"
#include "modbus/ModbusService.h"

namespace orvvpp::loggerapp {

// Holds only a reference to the service, which its owner keeps until the front has stopped.
class ModbusRoutes {
public:
    explicit ModbusRoutes(modbus::ModbusService& service) : _service(service) {}

    void addTo(Router& router);
    // One raw frame to a device: the answer entries are the echo and the device's answer as
    // the daemon cuts them; an exception response is the device's answer as well.
    void sendDeviceCommand(front::Request request, front::Completion done);

private:
    modbus::ModbusService& _service;
};

}  // namespace orvvpp::loggerapp
