// What the two command targets share: settings aimed at a loopback logger service, and a check
// of a command's output.
#pragma once

#include <string>

#include "FuzzSupport.h"

namespace vppcmd_fuzz {

// A logger reply that every device and measurement command can read.
extern const char* const SUCCESS_REPLY;

// Silences the process, starts the loopback logger (answering SUCCESS_REPLY) and creates the
// settings singleton aimed at it: one attempt per post, kept connections, a tarolink platform
// whose channel 3 is a TCP channel. The logger lives as long as the process.
LoopbackLogger& startCommandFuzzing();

// Aborts unless `output` is empty or one JSON object: the daemon publishes it as it is.
void checkOutput(const std::string& output);

}  // namespace vppcmd_fuzz
