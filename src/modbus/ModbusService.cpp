// The logger's Modbus side: channels, lines and statistics (transact on any thread).
#include "modbus/ModbusService.h"

#include <utility>

#include "wire/LogLocation.h"

namespace orvvpp::modbus {

ModbusService::ModbusService(ModbusSettings settings, std::shared_ptr<spdlog::logger> log)
    : _settings(std::move(settings)), _log(log != nullptr ? std::move(log) : spdlog::default_logger()) {
    // Channels whose ports share a line name share one ModbusLine, created for the first of them;
    // each channel keeps a plain pointer to it, while _lines owns it.
    for (const auto& [number, port] : _settings.channels) {
        auto& line = _lines[port.lineName()];
        if (line == nullptr) {
            line = std::make_unique<ModbusLine>(port, _settings, _log);
        }
        // The counters sit on the heap, so their address stays the same for the line that counts
        // into them.
        _channels[number] = Channel{port, line.get(), std::make_unique<ModbusCounters>()};
    }
}

ModbusService::~ModbusService() { stop(); }

void ModbusService::start() {
    _desk.start();
    for (auto& [name, line] : _lines) {
        line->start();
    }
}

void ModbusService::stop() {
    // Every line is asked to stop before any is joined, so they wind down side by side; the desk
    // stops after the last line.
    for (auto& [name, line] : _lines) {
        line->requestStop();
    }
    for (auto& [name, line] : _lines) {
        line->join();
    }
    _desk.stop();
}

void ModbusService::transact(int channel, int address, const Bytes& frame, ModbusDone done) {
    const auto found = _channels.find(channel);
    if (found == _channels.end()) {
        // Refusals go through the desk, so done runs on a Modbus thread and never inside transact.
        _desk.post(ModbusResult::NoChannel, std::move(done));
        return;
    }
    std::optional<ModbusRequest> request = ModbusFrame::parse(frame, found->second.port.tcp);
    if (!request) {
        _log->debug(DEZ_AT("  modbus : channel {} address {}: a frame of {} bytes refused"), channel, address,
                    frame.size());
        _desk.post(ModbusResult::BadFrame, std::move(done));
        return;
    }
    // done is passed without a move, so a request the line refuses, such as Overloaded, can still
    // be posted here.
    const ModbusResult taken = found->second.line->take(std::move(*request), *found->second.counters, done);
    if (taken != ModbusResult::Ok) {
        _desk.post(taken, std::move(done));
    }
}

std::optional<bool> ModbusService::isTcp(int channel) const {
    const auto found = _channels.find(channel);
    if (found == _channels.end()) {
        return std::nullopt;
    }
    return found->second.port.tcp;
}

std::vector<ModbusChannelStats> ModbusService::stats() const {
    std::vector<ModbusChannelStats> all;
    for (const auto& [number, channel] : _channels) {
        const ModbusCounters& c = *channel.counters;
        // Each counter is loaded on its own, so the numbers of one channel are not taken at a
        // single instant.
        all.push_back(ModbusChannelStats{number, c.transactions.load(), c.timeouts.load(), c.crcErrors.load(),
                                         c.exceptions.load(), c.wrongUnits.load(), c.portMissing.load()});
    }
    return all;
}

}  // namespace orvvpp::modbus
