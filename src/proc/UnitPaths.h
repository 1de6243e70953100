// Which folders the installed service unit leaves writable, as systemd reads its sandbox.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvvpp::proc {

// Where systemd looks for vppcmd.service and its drop-ins, highest precedence first.
const std::vector<std::string>& unitFolders();

// Why `logDir` would be read-only for the daemon under the installed unit, or nothing: also
// when no unit is installed. The unit is the first vppcmd.service found in `folders`, with
// its drop-ins (vppcmd.service.d/*.conf) applied in name order; its ProtectSystem=,
// ReadWritePaths= and the *Directory= folders that systemd makes decide.
std::optional<std::string> logDirOutsideUnit(const std::string& logDir,
                                             const std::vector<std::string>& folders = unitFolders());
// The same for any folder the daemon writes; `what` names it in the reason ("the store's folder").
std::optional<std::string> folderOutsideUnit(const std::string& folder, const std::string& what,
                                             const std::vector<std::string>& folders = unitFolders());

}  // namespace orvvpp::proc
