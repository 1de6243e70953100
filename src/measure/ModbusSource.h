// A measurement source that reads holding or input registers of a Modbus device through the
// ModbusService, in its line's one-at-a-time order; immutable, answered on the line's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <picojson.h>

#include "measure/Decoding.h"
#include "measure/MeasurementSource.h"
#include "modbus/ModbusService.h"

namespace orvvpp::measure {

// Where a point's value lies: channel, unit, function 3 (holding) or 4 (input), the first
// register, the type and, for 32-bit types, which register holds the high word.
struct ModbusRegister {
    enum class Type { U16, S16, U32, S32, F32 };
    int channel = 0;
    int unit = 1;
    std::uint8_t function = 3;
    std::uint16_t first = 0;
    Type type = Type::U16;
    bool lowWordFirst = false;
    double scale = 1.0;

    unsigned registers() const { return type == Type::U16 || type == Type::S16 ? 1 : 2; }
    Decoding decoding() const;
    // From a point's "source": {"modbus": {"channel": 1, "address": 1, "function": 3,
    // "register": 0, "type": "u16", "word_order": "high_first", "scale": 1}}; nothing, with
    // `error` set, for one that cannot be taken.
    static std::optional<ModbusRegister> fromJson(const picojson::object& source, std::string& error);
};

class ModbusSource : public MeasurementSource {
public:
    ModbusSource(modbus::ModbusService& service, ModbusRegister where) : _service(service), _where(where) {}
    // The registers' bytes, high word first, as Decoding reads them.
    void read(Result result) override;
    std::string describe() const override;
    // The register bytes of a read's answer ADU, high word first; nothing for any other answer.
    static std::optional<std::vector<std::uint8_t>> registerBytes(const ModbusRegister& where,
                                                                  const std::vector<std::uint8_t>& answer, bool tcp);

private:
    modbus::ModbusService& _service;
    const ModbusRegister _where;
};

}  // namespace orvvpp::measure
