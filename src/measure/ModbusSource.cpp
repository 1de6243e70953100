// Measurement reads of Modbus registers; answered on the line's thread.
#include "measure/ModbusSource.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "modbus/ModbusFrame.h"

namespace orvvpp::measure {

namespace {

// One table serves both directions: name to type in fromJson and type to name in nameOf.
struct TypeName {
    const char* name;
    ModbusRegister::Type type;
};
constexpr std::array<TypeName, 5> TYPES = {{{"u16", ModbusRegister::Type::U16},
                                            {"s16", ModbusRegister::Type::S16},
                                            {"u32", ModbusRegister::Type::U32},
                                            {"s32", ModbusRegister::Type::S32},
                                            {"f32", ModbusRegister::Type::F32}}};
constexpr int MAX_CHANNEL = 99;
constexpr int MAX_UNIT = 255;
constexpr int MAX_REGISTER = 65535;

// Falls back to "u16" for a type the table does not hold.
const char* nameOf(ModbusRegister::Type type) {
    for (const TypeName& entry : TYPES) {
        if (entry.type == type) {
            return entry.name;
        }
    }
    return "u16";
}

// An absent key passes only when it is optional, and `out` keeps its default, which is how
// function stays 3. A present key must be a whole number within [low, high]: address 2.5 or 300
// fails.
bool wholeIn(const picojson::object& object, const char* key, int low, int high, int& out, bool required) {
    const auto found = object.find(key);
    if (found == object.end()) {
        return !required;
    }
    if (!found->second.is<double>()) {
        return false;
    }
    const double value = found->second.get<double>();
    if (value != static_cast<int>(value) || value < low || value > high) {
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

}  // namespace

// 16-bit types give 2 bytes and 32-bit types give 4; F32 is read as a float and is not marked
// signed.
Decoding ModbusRegister::decoding() const {
    Decoding d;
    d.isSigned = type == Type::S16 || type == Type::S32;
    d.bytes = registers() * 2;
    d.scale = scale;
    d.isFloat = type == Type::F32;
    return d;
}

// Any bad or missing channel, address, function or register gives the same combined message; only
// type, word_order and scale have messages of their own.
std::optional<ModbusRegister> ModbusRegister::fromJson(const picojson::object& source, std::string& error) {
    ModbusRegister where;
    int function = 3;
    int first = 0;
    if (!wholeIn(source, "channel", 0, MAX_CHANNEL, where.channel, true) ||
        !wholeIn(source, "address", 0, MAX_UNIT, where.unit, true) ||
        !wholeIn(source, "function", 3, 4, function, false) ||
        !wholeIn(source, "register", 0, MAX_REGISTER, first, true)) {
        error = "needs channel 0-99, address 0-255, register 0-65535 and function 3 or 4";
        return std::nullopt;
    }
    where.function = static_cast<std::uint8_t>(function);
    where.first = static_cast<std::uint16_t>(first);
    const auto type = source.find("type");
    if (type != source.end()) {
        // A type that is not a string becomes empty text and is refused as an unknown name; the
        // same holds for word_order.
        const std::string text = type->second.is<std::string>() ? type->second.get<std::string>() : std::string();
        bool known = false;
        for (const TypeName& entry : TYPES) {
            if (text == entry.name) {
                where.type = entry.type;
                known = true;
            }
        }
        if (!known) {
            error = "type must be u16, s16, u32, s32 or f32";
            return std::nullopt;
        }
    }
    const auto order = source.find("word_order");
    if (order != source.end()) {
        const std::string text = order->second.is<std::string>() ? order->second.get<std::string>() : std::string();
        if (text != "high_first" && text != "low_first") {
            error = "word_order must be high_first or low_first";
            return std::nullopt;
        }
        where.lowWordFirst = text == "low_first";
    }
    const auto scale = source.find("scale");
    if (scale != source.end()) {
        // A scale of 0 is refused along with one that is not a number.
        if (!scale->second.is<double>() || scale->second.get<double>() == 0) {
            error = "scale must be a number other than 0";
            return std::nullopt;
        }
        where.scale = scale->second.get<double>();
    }
    return where;
}

// For RTU the function byte follows the unit at index 1; for TCP it follows the MBAP header. A u32
// read over RTU needs at least 1 + 2 + 4 = 7 bytes: {unit, 3, 4, b0, b1, b2, b3}.
std::optional<std::vector<std::uint8_t>> ModbusSource::registerBytes(const ModbusRegister& where,
                                                                     const std::vector<std::uint8_t>& answer,
                                                                     bool tcp) {
    // After the unit (and the MBAP header): function, byte count, the registers.
    const std::size_t at = tcp ? modbus::ModbusFrame::MBAP_BYTES : 1;
    const std::size_t bytes = where.registers() * 2;
    // An exception answer carries a function byte other than the one requested, and an answer of
    // the wrong length carries another byte count; either gives nothing.
    if (answer.size() < at + 2 + bytes || answer[at] != where.function || answer[at + 1] != bytes) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> data(answer.begin() + static_cast<long>(at + 2),
                                   answer.begin() + static_cast<long>(at + 2 + bytes));
    // Low word first {L_hi, L_lo, H_hi, H_lo} becomes {H_hi, H_lo, L_hi, L_lo}, the big-endian
    // order that Decoding reads.
    if (where.lowWordFirst && bytes == 4) {
        std::swap(data[0], data[2]);
        std::swap(data[1], data[3]);
    }
    return data;
}

// The frame is unit, function, start register high and low, then a two-byte count of 0 and 1 or 2:
// register 0x1234 as u32 from unit 1 gives {1, 3, 0x12, 0x34, 0, 2}.
void ModbusSource::read(Result result) {
    const unsigned count = _where.registers();
    const modbus::Bytes frame = {static_cast<std::uint8_t>(_where.unit), _where.function,
                                 static_cast<std::uint8_t>(_where.first >> 8),
                                 static_cast<std::uint8_t>(_where.first & 0xFF), 0, static_cast<std::uint8_t>(count)};
    // A channel that isTcp does not know is treated as serial here; it is still passed to
    // transact, which gives the outcome.
    const bool tcp = _service.isTcp(_where.channel).value_or(false);
    _service.transact(_where.channel, _where.unit, frame,
                      [where = _where, tcp, result = std::move(result)](modbus::ModbusOutcome outcome) {
                          // A failed transaction and an exception response both count as a failed
                          // read.
                          if (outcome.result != modbus::ModbusResult::Ok || outcome.exception) {
                              result(std::nullopt);
                              return;
                          }
                          result(registerBytes(where, outcome.response, tcp));
                      });
}

// Function 3 is described as holding; any other function value is described as input.
std::string ModbusSource::describe() const {
    return fmt::format("Modbus channel {} unit {} {} register {} {}", _where.channel, _where.unit,
                       _where.function == 3 ? "holding" : "input", _where.first, nameOf(_where.type));
}

}  // namespace orvvpp::measure
