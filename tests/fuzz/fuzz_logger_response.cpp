// Fuzz target: a logger commandResponse as the answer to each kind of logger command, through
// the command's exchange, the response analysis and the command's output.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <picojson.h>

#include "FuzzCommand.h"
#include "command/GetLatestMeasureMessage.h"
#include "wire/JsonParse.h"
#include "command/MessageTypeBase.h"
#include "command/ReadEchonetDevMessage.h"
#include "command/SendDeviceMessage.h"
#include "command/WriteEchonetDevMessage.h"

using namespace orvvpp::command;
using namespace orvvpp::wire;

namespace {

vppcmd_fuzz::LoopbackLogger* logger = nullptr;

// The command elements, as the server sends them; channel 3 is a TCP channel.
const char* const ELEMENTS[] = {
    R"({"commandtype":"ReadFromEchonetDevice","type":"read","number":1,"loggerid":"LG01","plantid":"PL01",
        "command":[{"classcode":"0x027901","makercode":"0x000005","serial":"PV0001","epc":"0xE0"}]})",
    R"({"commandtype":"WriteToEchonetDevice","type":"write","number":2,"loggerid":"LG01","plantid":"PL01",
        "command":[{"classcode":"0x027D01","makercode":"0x000005","serial":"BT0001","epc":"0x80","setvalue":"0x31"}]})",
    R"({"commandtype":"SendDeviceCommand","type":"rtu","number":3,"loggerid":"LG01","plantid":"PL01",
        "command":[{"channel":1,"address":1,"modbuscmd":"010300000002"}]})",
    R"({"commandtype":"SendDeviceCommand","type":"tcp","number":4,"loggerid":"LG01","plantid":"PL01",
        "command":[{"channel":3,"address":17,"modbuscmd":"000100000006110300000002"}]})",
    R"({"commandtype":"GetLatestMeasurementData","type":"measure","number":5,"loggerid":"LG01","plantid":"PL01"})",
};
constexpr std::size_t KINDS = sizeof ELEMENTS / sizeof ELEMENTS[0];

picojson::object elements[KINDS];

std::unique_ptr<MessageTypeBase> commandOf(std::size_t kind) {
    const std::string trace = "t-fuzz";
    switch (kind) {
        case 0:
            return std::make_unique<ReadEchonetDevMessage>(elements[kind], trace);
        case 1:
            return std::make_unique<WriteEchonetDevMessage>(elements[kind], trace);
        case 2:
        case 3:
            return std::make_unique<SendDeviceMessage>(elements[kind], trace);
        default:
            return std::make_unique<GetLatestMeasureMessage>(elements[kind], trace);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    logger = &vppcmd_fuzz::startCommandFuzzing();
    for (std::size_t i = 0; i < KINDS; ++i) {
        picojson::value value;
        parseJson(ELEMENTS[i], value);
        elements[i] = value.get<picojson::object>();
    }
    return 0;
}

// The first byte picks the command ('0' read, '1' write, '2' Modbus RTU, '3' Modbus TCP,
// '4' measurement, and so on round), the rest is the logger's reply body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t kind = static_cast<uint8_t>(data[0] - '0') % KINDS;
    logger->reply(vppcmd_fuzz::inputText(data + 1, size - 1));
    std::unique_ptr<MessageTypeBase> cmd = commandOf(kind);
    cmd->execCommand();
    vppcmd_fuzz::checkOutput(cmd->getOutputData());
    return 0;
}
