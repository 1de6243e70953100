// Finding and reading the MQTT layer's configuration file, and the TLS files it names (any
// thread; no state).
#include "mqttif_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace mqttif {

namespace {

// Returns 0, or the errno value of the failed open or read.
int readWholeFile(const std::string& path, std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return errno;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
    }
    // fread returning 0 means either end of file or a read error; ferror tells them apart, so a
    // clean end returns 0 and the chunks read so far stay appended to `text`.
    const int error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    return error;
}

}  // namespace

// The precedence is a non-empty `chosen`, then a non-empty CONFIG_ENV variable, then
// DEFAULT_CONFIG_PATH; `explicitPath` ends false only in that last case.
std::string configPath(const std::string& chosen, bool& explicitPath) {
    explicitPath = true;
    if (!chosen.empty()) {
        return chosen;
    }
    const char* env = std::getenv(CONFIG_ENV);
    if (env != nullptr && env[0] != '\0') {
        return env;
    }
    explicitPath = false;
    return DEFAULT_CONFIG_PATH;
}

ConfigFile readConfigFileAt(const std::string& path, bool mayBeAbsent) {
    ConfigFile file;
    file.path = path;
    const int readError = readWholeFile(path, file.text);
    // A file is absent only when it is missing (ENOENT) and absence is allowed; any other failure,
    // or a missing file that had to exist, sets `error`. For example, a missing default with
    // mayBeAbsent gives present false and an empty error.
    file.present = !(readError == ENOENT && mayBeAbsent);
    if (readError != 0 && file.present) {
        file.error = "cannot read configuration file " + path + ": " + std::strerror(readError);
    }
    return file;
}

ConfigFile readConfigFile(const std::string& chosen, bool defaultMayBeAbsent) {
    bool explicitPath = false;
    const std::string path = configPath(chosen, explicitPath);
    // Only the default path may be missing: a path that was passed in or set in the environment
    // must exist.
    return readConfigFileAt(path, defaultMayBeAbsent && !explicitPath);
}

bool loadConfig(const std::string& path, bool mayBeAbsent, Config& config, std::string& error) {
    return configFromFile(readConfigFileAt(path, mayBeAbsent), config, error);
}

std::string unreadableTlsFile(const Config& config) {
    for (const auto& [key, file] : {std::pair<const char*, const std::string&>{"ca_file", config.caFile},
                                    std::pair<const char*, const std::string&>{"cert_file", config.certFile},
                                    std::pair<const char*, const std::string&>{"key_file", config.keyFile}}) {
        if (file.empty()) {
            continue;
        }
        // Opened as the TLS library will open it, so that root's powers count as they will then.
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        int error = fd < 0 ? errno : 0;
        struct stat st {};
        if (fd >= 0) {
            // open with O_RDONLY succeeds on a directory, so fstat is what turns a directory into
            // the EISDIR failure.
            if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
                error = EISDIR;
            }
            close(fd);
        }
        // Checking stops at the first failing file, in the order ca_file, cert_file, key_file; an
        // empty result means every configured file opened.
        if (error != 0) {
            return std::string(key) + " " + file + ": " + std::strerror(error);
        }
    }
    return {};
}

}  // namespace mqttif
