// A command run through the shell, its standard output read back; any thread.
#pragma once

#include <string>

namespace orvvpp::proc {

// Runs `command` through /bin/sh and appends its standard output to `output`; `status` receives
// the shell's wait status (-1 when it cannot be had). False when the shell could not be started.
// The child gets the served signals unblocked, whatever the calling thread blocks.
bool runShell(const char* command, std::string& output, int& status);

}  // namespace orvvpp::proc
