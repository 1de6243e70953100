// The man page names every detail code that a Modbus request can end with.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "modbus/ModbusOutcome.h"

namespace orvvpp::modbus {
namespace {

TEST(ModbusOutcome, TheManPageListsEveryFailureCode) {
    std::ifstream in(std::string(VPPCMD_SOURCE_DIR) + "/packaging/vpplogger.8");
    std::stringstream text;
    text << in.rdbuf();
    const std::string page = text.str();
    for (const ModbusResult result :
         {ModbusResult::Timeout, ModbusResult::CrcError, ModbusResult::WrongUnit, ModbusResult::BadAnswer,
          ModbusResult::PortMissing, ModbusResult::Unreachable, ModbusResult::NoChannel, ModbusResult::Overloaded,
          ModbusResult::Stopped}) {
        EXPECT_NE(page.find(std::string(".B ") + ModbusOutcome::codeOf(result) + "\n"), std::string::npos)
            << ModbusOutcome::codeOf(result);
    }
}

}  // namespace
}  // namespace orvvpp::modbus
