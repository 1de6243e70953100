// Writing a whole file so that a reader sees the old text or the new one, never a part (any thread, no state).
#pragma once

#include <string>

namespace orvvpp::proc {

// Writes `text` to a temporary file beside `path`, then renames it over `path`; mode 0644,
// so that a monitor running as another user can read it. False, with the reason in `error`,
// when any step failed; `path` is then untouched and no temporary file is left.
bool writeFileAtomically(const std::string& path, const std::string& text, std::string& error);

}  // namespace orvvpp::proc
