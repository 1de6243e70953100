// The ECHONET Lite part of logger.conf: the service's settings, the pinned devices and the
// measurement points; read by the main thread, immutable once read.
#pragma once

#include <string>
#include <vector>

#include <picojson.h>

#include "echonet/EchonetSettings.h"
#include "loggerapp/EchonetRoutes.h"
#include "loggerapp/LoggerSettings.h"

namespace orvvpp::loggerapp {

// Reads the rows of section "echonet" (LoggerKeys) and the lists
//   "echonet_devices": [{"address": "192.0.2.7", "eoj": "0x028801", "maker_code": "0x000005",
//                        "serial": ""}]
//   "measurements": [{"id": "101", "name": "PV power", "unit": "W", "branch": "1", "device": "1",
//                     "interval": 60 (s), "decoding": {"signed": false, "bytes": 2, "scale": 1},
//                     "source": {"echonet": {"classcode": "0x027901", "makercode": "0x000005",
//                                            "serial": "PV0001", "epc": "0xE0"}}}]
//     or a source of Modbus registers, whose type gives the decoding:
//                     "source": {"modbus": {"channel": 1, "address": 1, "function": 3, "register": 0,
//                                           "type": "u16|s16|u32|s32|f32", "word_order": "high_first",
//                                           "scale": 0.1}}
// A value that cannot be taken keeps its default, an entry that cannot be taken is left out;
// each gives one line in errors().
class EchonetConfig {
public:
    explicit EchonetConfig(const LoggerSettings& settings);

    const echonet::EchonetSettings& settings() const { return _settings; }
    const std::vector<EchonetPointSetting>& points() const { return _points; }
    const std::vector<std::string>& errors() const { return _errors; }

    // The top-level lists this reads.
    static constexpr const char* DEVICES = "echonet_devices";
    static constexpr const char* MEASUREMENTS = "measurements";

private:
    void readService(const LoggerSettings& settings);
    void readDevice(const picojson::value& entry, std::size_t index);
    void readPoint(const picojson::value& entry, std::size_t index);

    echonet::EchonetSettings _settings;
    std::vector<EchonetPointSetting> _points;
    std::vector<std::string> _errors;
};

}  // namespace orvvpp::loggerapp
