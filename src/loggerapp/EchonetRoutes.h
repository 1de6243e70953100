// The ECHONET Lite commands and the latest measurements as routes of the Router; built and
// started by the main thread, answered on the ECHONET thread (reads, writes) or at once on the
// front thread (measurements).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <spdlog/logger.h>

#include "echonet/EchonetService.h"
#include "front/Completion.h"
#include "front/Request.h"
#include "loggerapp/Router.h"
#include "measure/ModbusSource.h"
#include "measure/Poller.h"

namespace orvvpp::loggerapp {

// A measurement point of the settings: its source an ECHONET Lite device, or Modbus registers
// (`modbus`), whose source the application sets before the poller is made.
struct EchonetPointSetting {
    measure::MeasurementPoint point;  // without its source, unless a Modbus one
    echonet::DeviceKey device;
    uint8_t epc = 0;
    std::optional<measure::ModbusRegister> modbus;
};

class EchonetRoutes {
public:
    EchonetRoutes(echonet::EchonetSettings settings, std::vector<EchonetPointSetting> points,
                  std::shared_ptr<spdlog::logger> logger);
    ~EchonetRoutes();

    // ReadFromEchonetDevice, WriteToEchonetDevice, GetLatestMeasurementData.
    void addTo(Router& router);
    // Binds the socket and starts the service and the poller; false (logged) when the socket
    // cannot be had.
    bool start();
    void stop();

    // Prometheus lines of the service and the poller (main thread; reads atomics only).
    void statsText(std::string& text) const;
    // "3 devices known" for the status line.
    std::string statusPhrase() const;

    const echonet::EchonetService& service() const { return *_service; }
    const measure::Poller& poller() const { return *_poller; }

    void read(const front::Request& request, front::Completion done);
    void write(const front::Request& request, front::Completion done);
    void latest(const front::Request& request, front::Completion done) const;

private:
    std::shared_ptr<spdlog::logger> _logger;
    std::unique_ptr<echonet::EchonetService> _service;  // its own thread
    std::unique_ptr<measure::Poller> _poller;           // its own thread
};

// The answer a route gives for an outcome of the service other than Ok.
front::Response failureOf(echonet::Outcome::Kind kind);

}  // namespace orvvpp::loggerapp
