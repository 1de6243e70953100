// Why a file cannot be read, and whether others may read it; any thread, no state.
#pragma once

#include <optional>
#include <string>

namespace orvvpp::proc {

// Why `path` cannot be read as a file ("PATH: reason"), or nothing.
std::optional<std::string> unreadableFile(const std::string& path);

// True when every user may read `path`: a key or a password there is no secret.
bool readableByOthers(const std::string& path);

}  // namespace orvvpp::proc
