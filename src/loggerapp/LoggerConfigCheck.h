// `vpplogger --check-config`: logger.conf read as a start reads it, and what a start would trip on (main thread).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "loggerapp/LoggerSettings.h"

namespace orvvpp::loggerapp {

// A problem found in the settings: an error makes a start fail or leaves a key at its
// default; a warning runs but is worth a look.
struct LoggerProblem {
    bool error;
    std::string key;  // "front.port"; empty for the file as a whole
    std::string reason;
};

// The problems of `settings`, in the order a reader meets them.
std::vector<LoggerProblem> loggerProblems(const LoggerSettings& settings);

// Prints the settings in effect to `out` (one "section.key = value" line each) and every
// problem to `err` as "vpplogger: error|warning: settings file PATH: \"key\": reason". Connects
// nowhere and creates nothing. The exit status: 0 without errors, 1 with any.
int checkLoggerConfig(const LoggerSettings& settings, std::ostream& out, std::ostream& err);

}  // namespace orvvpp::loggerapp
