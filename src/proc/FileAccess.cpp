// Why a file cannot be read, and whether others may read it; any thread, no state.
#include "proc/FileAccess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvvpp::proc {

std::optional<std::string> unreadableFile(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return path + ": " + std::strerror(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        return path + ": " + std::strerror(EISDIR);
    }
    if (access(path.c_str(), R_OK) != 0) {
        return path + ": " + std::strerror(errno);
    }
    return std::nullopt;
}

bool readableByOthers(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0;
}

}  // namespace orvvpp::proc
