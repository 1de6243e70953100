// The ECHONET Lite routes: requests read on the front thread, answered on the ECHONET thread.
#include "loggerapp/EchonetRoutes.h"

#include <utility>

#include <fmt/format.h>

#include "front/RequestFields.h"
#include "measure/EchonetSource.h"
#include "wire/LogLocation.h"

namespace orvvpp::loggerapp {

namespace {

// The data keys of the device commands, as the daemon sends them.
constexpr const char* KEY_CLASSCODE = "1";
constexpr const char* KEY_MAKERCODE = "2";
constexpr const char* KEY_SERIAL = "3";
constexpr const char* KEY_EPC = "4";
constexpr const char* KEY_SETVALUE = "5";
// The key of the one entry in a success answer, both for a read and for a write.
constexpr const char* ENTRY_VALUE = "1";
// The class and maker codes are 3 bytes each, 6 hex digits in the request.
constexpr std::size_t CODE_BYTES = 3;

// Keeps the order of `settings` and moves each point out of it. A point that already has a source,
// set by the application for Modbus, keeps it. Every other point is read from `service` for its
// device and EPC.
std::vector<measure::MeasurementPoint> withSources(echonet::EchonetService& service,
                                                   std::vector<EchonetPointSetting> settings) {
    std::vector<measure::MeasurementPoint> points;
    for (EchonetPointSetting& setting : settings) {
        if (!setting.point.source) {
            setting.point.source = std::make_shared<measure::EchonetSource>(service, setting.device, setting.epc);
        }
        points.push_back(std::move(setting.point));
    }
    return points;
}

// Big-endian: the bytes {0x02, 0x79, 0x01} give 0x027901. It reads three bytes, and readTarget
// calls it only once fields.ok() holds after hex(..., CODE_BYTES, ...).
uint32_t codeOf(const std::vector<uint8_t>& bytes) {
    return (uint32_t{bytes[0]} << 16) | (uint32_t{bytes[1]} << 8) | bytes[2];
}

// The device and EPC of a read or write; false with the refusal in `fields` when malformed.
bool readTarget(const front::Request& request, front::RequestFields& fields, echonet::DeviceKey& device,
                uint8_t& epc) {
    // Each hex check records its own failure in `fields`, and the result is tested once, after all
    // of them.
    std::vector<uint8_t> classCode, makerCode, epcBytes;
    fields.hex(KEY_CLASSCODE, CODE_BYTES, classCode);
    fields.hex(KEY_MAKERCODE, CODE_BYTES, makerCode);
    // A device without a serial number (0x8D) is named with an empty one.
    const std::string* serial = request.find(KEY_SERIAL);
    fields.hex(KEY_EPC, 1, epcBytes);
    if (!fields.ok()) {
        return false;
    }
    device.eoj = codeOf(classCode);
    device.maker = codeOf(makerCode);
    // An absent serial is normalized as "", the same as an empty one.
    device.serial = echonet::DeviceKey::normalSerial(serial ? *serial : std::string());
    epc = epcBytes[0];
    return true;
}

}  // namespace

// Only EpcNotListed names a field, KEY_EPC, so the daemon learns which key was wrong. Every other
// kind gives an empty field, which names none.
front::Response failureOf(echonet::Outcome::Kind kind) {
    const std::string field = kind == echonet::Outcome::EpcNotListed ? KEY_EPC : std::string();
    return front::Response::failure(echonet::outcomeCode(kind), field);
}

// The members are built in the order they are declared: `_logger`, then `_service`, then
// `_poller`. The service therefore takes the already-moved `_logger` member, and withSources can
// take `*_service`. Reordering the declarations would break both.
EchonetRoutes::EchonetRoutes(echonet::EchonetSettings settings, std::vector<EchonetPointSetting> points,
                             std::shared_ptr<spdlog::logger> logger)
    : _logger(std::move(logger)),
      _service(std::make_unique<echonet::EchonetService>(std::move(settings), _logger)),
      _poller(std::make_unique<measure::Poller>(withSources(*_service, std::move(points)), _logger)) {}

// Stops both threads before the members holding them are destroyed.
EchonetRoutes::~EchonetRoutes() { stop(); }

// Each handler captures `this`, so the router must not call one after this object is gone.
void EchonetRoutes::addTo(Router& router) {
    router.add("ReadFromEchonetDevice", [this](front::Request request, front::Completion done) {
        read(request, std::move(done));
    });
    router.add("WriteToEchonetDevice", [this](front::Request request, front::Completion done) {
        write(request, std::move(done));
    });
    router.add("GetLatestMeasurementData", [this](front::Request request, front::Completion done) {
        latest(request, std::move(done));
    });
}

// The service starts first, because the poller reads through it. When the service fails, the
// poller is never started.
bool EchonetRoutes::start() {
    if (!_service->start()) {
        return false;
    }
    _poller->start();
    return true;
}

void EchonetRoutes::stop() {
    // The poller first: its reads need the service to end.
    _poller->stop();
    _service->stop();
}

// A malformed request is refused before `read` returns. Otherwise `done` is copied into the
// callback and called later by the service.
void EchonetRoutes::read(const front::Request& request, front::Completion done) {
    front::RequestFields fields(request);
    echonet::DeviceKey device;
    uint8_t epc = 0;
    if (!readTarget(request, fields, device, epc)) {
        done(fields.refusal());
        return;
    }
    _service->read(device, epc, [done](echonet::Outcome outcome) {
        if (outcome.kind != echonet::Outcome::Ok) {
            done(failureOf(outcome.kind));
            return;
        }
        // The EDT bytes come back as hex text under entry "1".
        done(front::Response::success({{ENTRY_VALUE, front::RequestFields::encodeHex(outcome.edt)}}));
    });
}

// readTarget's result is not tested here: its failure stays in `fields`, so a bad target and a bad
// value are refused together in one answer.
void EchonetRoutes::write(const front::Request& request, front::Completion done) {
    front::RequestFields fields(request);
    echonet::DeviceKey device;
    uint8_t epc = 0;
    std::vector<uint8_t> value;
    readTarget(request, fields, device, epc);
    fields.hex(KEY_SETVALUE, 0, value);
    if (!fields.ok()) {
        done(fields.refusal());
        return;
    }
    // The answer carries the value as the request gave it, as the daemon reads it back.
    std::string echo = *request.find(KEY_SETVALUE);
    // `echo` is captured by move for the success answer, and the parsed bytes go to the service.
    _service->write(device, epc, std::move(value), [done, echo = std::move(echo)](echonet::Outcome outcome) {
        if (outcome.kind != echonet::Outcome::Ok) {
            done(failureOf(outcome.kind));
            return;
        }
        done(front::Response::success({{ENTRY_VALUE, echo}}));
    });
}

// Answered at once from the poller's snapshot. The request carries nothing this route reads.
void EchonetRoutes::latest(const front::Request&, front::Completion done) const {
    std::vector<front::Response::Record> records;
    for (const measure::LatestRecord& latest : _poller->latest().snapshot()) {
        front::Response::Record record;
        // One record per point: six attributes, with the reading as the record's value.
        record.attributes = {{"branch", latest.branch}, {"device", latest.device}, {"MeasurementId", latest.id},
                             {"name", latest.name},     {"t", latest.time},        {"unit", latest.unit}};
        record.value = latest.value;
        records.push_back(std::move(record));
    }
    done(front::Response::measurements(std::move(records)));
}

}  // namespace orvvpp::loggerapp

namespace orvvpp::loggerapp {

// Appends text in the Prometheus exposition format: each family gives a HELP line and a TYPE line,
// then its samples. Each atomic is loaded on its own, so counters read together can differ by
// requests that end in between.
void EchonetRoutes::statsText(std::string& text) const {
    const echonet::EchonetStats& s = _service->stats();
    const auto family = [&text](const char* name, const char* type, const char* help) {
        text += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    };
    family("vpplogger_echonet_devices", "gauge", "ECHONET Lite devices known.");
    text += fmt::format("vpplogger_echonet_devices {}\n", s.devices.load());
    family("vpplogger_echonet_discoveries_total", "counter", "Discoveries sent to the group.");
    text += fmt::format("vpplogger_echonet_discoveries_total {}\n", s.discoveries.load());
    family("vpplogger_echonet_requests_total", "counter", "Reads and writes taken, by outcome.");
    // Six samples under one family, one per outcome label.
    for (const auto& [outcome, count] :
         {std::make_pair("ok", s.ok.load()), std::make_pair("timeout", s.timeouts.load()),
          std::make_pair("sna", s.refused.load()), std::make_pair("device_not_found", s.notFound.load()),
          std::make_pair("epc_not_listed", s.notListed.load()), std::make_pair("overloaded", s.overloaded.load())}) {
        // The doubled braces are fmt's escape, so the line reads
        // vpplogger_echonet_requests_total{outcome="ok"} followed by the count.
        text += fmt::format("vpplogger_echonet_requests_total{{outcome=\"{}\"}} {}\n", outcome, count);
    }
    family("vpplogger_echonet_resends_total", "counter", "Reads sent again after a time-out.");
    text += fmt::format("vpplogger_echonet_resends_total {}\n", s.resends.load());
    family("vpplogger_echonet_frames_total", "counter", "Frames received and sent.");
    text += fmt::format("vpplogger_echonet_frames_total{{direction=\"in\"}} {}\n", s.framesIn.load());
    text += fmt::format("vpplogger_echonet_frames_total{{direction=\"out\"}} {}\n", s.framesOut.load());
    family("vpplogger_echonet_dropped_total", "counter", "Frames received and dropped, by reason.");
    for (const auto& [reason, count] :
         {std::make_pair("malformed", s.malformed.load()), std::make_pair("other_format", s.otherFormat.load()),
          std::make_pair("unmatched", s.unmatched.load())}) {
        text += fmt::format("vpplogger_echonet_dropped_total{{reason=\"{}\"}} {}\n", reason, count);
    }
    family("vpplogger_echonet_notifications_total", "counter", "INF and INFC frames received.");
    text += fmt::format("vpplogger_echonet_notifications_total {}\n", s.notifications.load());
    // The measurement counters come from the poller's LatestValues, not from the service.
    const measure::LatestValues& latest = _poller->latest();
    family("vpplogger_measurement_reads_total", "counter", "Reads of the measurement points, by outcome.");
    text += fmt::format("vpplogger_measurement_reads_total{{outcome=\"ok\"}} {}\n", latest.goodReads());
    text += fmt::format("vpplogger_measurement_reads_total{{outcome=\"failed\"}} {}\n", latest.failedReads());
    family("vpplogger_measurement_never_read", "gauge", "Measurement points without a good read yet.");
    text += fmt::format("vpplogger_measurement_never_read {}\n", latest.neverRead());
}

// For example, "3 devices known", taken from the service's device gauge.
std::string EchonetRoutes::statusPhrase() const {
    return fmt::format("{} devices known", _service->stats().devices.load());
}

}  // namespace orvvpp::loggerapp
