// Captured log lines with the line numbers taken out, so tests compare whole sequences.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace vppcmd_test {

// "W : [MessageTypeFactory.cpp:57]  text" becomes "W : [MessageTypeFactory.cpp]  text".
inline std::vector<std::string> linesWithoutNumbers(const CapturedLog& log) {
    static const std::regex located(R"(^(\w) : \[([^:\]]+):\d+\](.*)$)");
    std::vector<std::string> lines;
    for (const std::string& line : log.lines()) {
        lines.push_back(std::regex_replace(line, located, "$1 : [$2]$3"));
    }
    return lines;
}

}  // namespace vppcmd_test
