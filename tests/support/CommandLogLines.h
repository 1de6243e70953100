// Captured log lines with the line numbers taken out, so tests compare whole sequences.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace vppcmd_test {

// "W : [MessageTypeFactory.cpp:57]  text" becomes "W : [MessageTypeFactory.cpp]  text";
// other lines stay as they are. (No std::regex: GCC 12 warns inside it under ASan.)
inline std::string withoutLineNumber(const std::string& line) {
    const std::string::size_type open = 4;  // "L : ["
    if (line.size() <= open || line.compare(1, open, " : [") != 0) {
        return line;
    }
    const std::string::size_type close = line.find(']', open + 1);
    const std::string::size_type colon = line.find(':', open + 1);
    if (close == std::string::npos || colon == std::string::npos || colon + 1 >= close || colon == open + 1) {
        return line;
    }
    const bool digits = std::all_of(line.begin() + static_cast<long>(colon) + 1, line.begin() + static_cast<long>(close),
                                    [](unsigned char c) { return std::isdigit(c) != 0; });
    return digits ? line.substr(0, colon) + line.substr(close) : line;
}

inline std::vector<std::string> linesWithoutNumbers(const CapturedLog& log) {
    std::vector<std::string> lines;
    for (const std::string& line : log.lines()) {
        lines.push_back(withoutLineNumber(line));
    }
    return lines;
}

}  // namespace vppcmd_test
