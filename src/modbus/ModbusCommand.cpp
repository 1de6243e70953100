// The SendDeviceCommand request's data and answer entries (any thread; stateless).
#include "modbus/ModbusCommand.h"

#include <algorithm>
#include <cctype>

#include "modbus/ModbusFrame.h"

namespace orvvpp::modbus {

namespace {

// A target is four decimal digits: the first two the channel, the last two the address.
constexpr std::size_t TARGET_DIGITS = 4;
constexpr std::size_t CHANNEL_DIGITS = 2;

// An empty value counts as absent, so its field is refused as Missing rather than Bad.
const std::string* find(const ModbusCommand::Data& data, const char* key) {
    const auto found = data.find(key);
    return found == data.end() || found->second.empty() ? nullptr : &found->second;
}

bool isTarget(const std::string& text) {
    return text.size() == TARGET_DIGITS &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Fills the refusal and returns nothing, so each check in read ends in one statement.
std::optional<ModbusCommandRequest> refuse(ModbusCommandRefusal& refusal, ModbusCommandRefusal::Kind kind,
                                           const char* field) {
    refusal.kind = kind;
    refusal.field = field;
    return std::nullopt;
}

}  // namespace

// Example: target "0312" gives channel 3. "312" or "03a2" gives nothing.
std::optional<int> ModbusCommand::channelOf(const Data& data) {
    const std::string* target = find(data, KEY_TARGET);
    if (target == nullptr || !isTarget(*target)) {
        return std::nullopt;
    }
    return std::stoi(target->substr(0, CHANNEL_DIGITS));
}

// The checks run in field order (target, frame, check, then the channel), and the first failure
// names its field. A bad target is reported before a missing frame.
std::optional<ModbusCommandRequest> ModbusCommand::read(const Data& data, const std::optional<bool>& channelIsTcp,
                                                        ModbusCommandRefusal& refusal) {
    using Kind = ModbusCommandRefusal::Kind;
    const std::string* target = find(data, KEY_TARGET);
    if (target == nullptr) {
        return refuse(refusal, Kind::Missing, KEY_TARGET);
    }
    if (!isTarget(*target)) {
        return refuse(refusal, Kind::Bad, KEY_TARGET);
    }
    const std::string* frameText = find(data, KEY_FRAME);
    if (frameText == nullptr) {
        return refuse(refusal, Kind::Missing, KEY_FRAME);
    }
    std::optional<Bytes> frame = ModbusFrame::fromHex(*frameText);
    if (!frame) {
        return refuse(refusal, Kind::Bad, KEY_FRAME);
    }
    const std::string* check = find(data, KEY_CHECK);
    if (check == nullptr) {
        return refuse(refusal, Kind::Missing, KEY_CHECK);
    }
    if (*check != CHECK_CRC && *check != CHECK_NONE) {
        return refuse(refusal, Kind::Bad, KEY_CHECK);
    }
    // No value means the target's channel has no port. This is refused only after all three fields
    // are well formed.
    if (!channelIsTcp) {
        return refuse(refusal, Kind::NoChannel, KEY_TARGET);
    }
    // A TCP channel needs "None" and a serial channel "CRC". Any other pairing is refused as a Bad
    // check.
    if (*channelIsTcp != (*check == CHECK_NONE)) {
        return refuse(refusal, Kind::Bad, KEY_CHECK);
    }
    ModbusCommandRequest request;
    request.target = *target;
    // isTarget has already required four digits, so both stoi calls get digits: "0312" gives
    // channel 3 and address 12.
    request.channel = std::stoi(target->substr(0, CHANNEL_DIGITS));
    request.address = std::stoi(target->substr(CHANNEL_DIGITS));
    request.frame = std::move(*frame);
    return request;
}

// The echo is the target followed by the request ADU sent. The answer puts status "00" between the
// target and the response ADU.
ModbusCommand::Entries ModbusCommand::entries(const std::string& target, const ModbusOutcome& outcome) {
    return {{KEY_TARGET, ModbusFrame::echoText(target, outcome.request)},
            {KEY_FRAME, ModbusFrame::answerText(target, outcome.response)}};
}

}  // namespace orvvpp::modbus
