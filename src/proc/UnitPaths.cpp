// Which folders the installed service unit leaves writable, as systemd reads its sandbox.
#include "proc/UnitPaths.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace orvvpp::proc {

namespace {

constexpr const char* UNIT_NAME = "vppcmd.service";

// The settings of the unit that decide what the daemon may write.
struct Sandbox {
    std::string protectSystem;
    std::vector<std::string> writable;
};

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

// The folder under its root that a *Directory= entry names ("name" or "name:link").
std::string managedFolder(const std::string& root, const std::string& entry) {
    return root + "/" + entry.substr(0, entry.find(':'));
}

void applySetting(const std::string& key, const std::string& value, Sandbox& sandbox) {
    static const std::map<std::string, std::string> MANAGED_ROOTS = {
        {"LogsDirectory", "/var/log"},
        {"StateDirectory", "/var/lib"},
        {"CacheDirectory", "/var/cache"},
        {"RuntimeDirectory", "/run"},
    };
    if (key == "ProtectSystem") {
        sandbox.protectSystem = value;
        return;
    }
    const auto managed = MANAGED_ROOTS.find(key);
    if (key != "ReadWritePaths" && managed == MANAGED_ROOTS.end()) {
        return;
    }
    // An empty assignment resets the list for ReadWritePaths=; the managed folders are kept
    // apart by systemd, but an empty one resets only itself, which matters little here.
    if (value.empty() && key == "ReadWritePaths") {
        sandbox.writable.clear();
        return;
    }
    std::istringstream words(value);
    for (std::string word; words >> word;) {
        if (managed != MANAGED_ROOTS.end()) {
            sandbox.writable.push_back(managedFolder(managed->second, word));
            continue;
        }
        // "-": ignored when missing; "+": relative to RootDirectory=, which this unit has not.
        while (!word.empty() && (word[0] == '-' || word[0] == '+')) {
            word.erase(0, 1);
        }
        sandbox.writable.push_back(word);
    }
}

// The [Service] settings of one unit file, continuation lines joined.
void readUnitFile(const std::filesystem::path& file, Sandbox& sandbox) {
    std::ifstream in(file);
    std::string section;
    std::string pending;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\\') {
            pending += line.substr(0, line.size() - 1) + " ";
            continue;
        }
        line = trim(pending + line);
        pending.clear();
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            continue;
        }
        if (line[0] == '[') {
            section = line;
            continue;
        }
        const auto equals = line.find('=');
        if (section == "[Service]" && equals != std::string::npos) {
            applySetting(trim(line.substr(0, equals)), trim(line.substr(equals + 1)), sandbox);
        }
    }
}

// The unit itself and its drop-ins, in the order that systemd applies them.
std::vector<std::filesystem::path> unitFiles(const std::vector<std::string>& folders) {
    std::vector<std::filesystem::path> files;
    for (const auto& folder : folders) {
        const std::filesystem::path unit = std::filesystem::path(folder) / UNIT_NAME;
        std::error_code ec;
        if (std::filesystem::is_regular_file(unit, ec)) {
            files.push_back(unit);
            break;
        }
    }
    if (files.empty()) {
        return files;
    }
    // A drop-in's name in a folder of higher precedence hides the same name further down.
    std::map<std::string, std::filesystem::path> dropIns;
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
        std::error_code ec;
        for (const auto& entry :
             std::filesystem::directory_iterator(std::filesystem::path(*folder) / (std::string(UNIT_NAME) + ".d"), ec)) {
            if (entry.path().extension() == ".conf") {
                dropIns[entry.path().filename().string()] = entry.path();
            }
        }
    }
    for (const auto& [name, path] : dropIns) {
        files.push_back(path);
    }
    return files;
}

bool isWithin(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) {
            continue;  // the trailing "/" of "/var/log/"
        }
        if (i == inner.end() || *i != *o) {
            return false;
        }
    }
    return true;
}

}  // namespace

const std::vector<std::string>& unitFolders() {
    static const std::vector<std::string> FOLDERS = {"/etc/systemd/system", "/run/systemd/system",
                                                     "/usr/lib/systemd/system", "/lib/systemd/system"};
    return FOLDERS;
}

std::optional<std::string> logDirOutsideUnit(const std::string& logDir, const std::vector<std::string>& folders) {
    return folderOutsideUnit(logDir, "the log folder", folders);
}

std::optional<std::string> folderOutsideUnit(const std::string& logDir, const std::string& what,
                                             const std::vector<std::string>& folders) {
    const auto files = unitFiles(folders);
    if (files.empty()) {
        return std::nullopt;
    }
    Sandbox sandbox;
    for (const auto& file : files) {
        readUnitFile(file, sandbox);
    }
    // Only "strict" makes the whole tree read-only; "full" and "yes" cover /usr, /boot and /etc.
    std::vector<std::string> readOnly;
    if (sandbox.protectSystem == "strict") {
        readOnly = {"/"};
    } else if (sandbox.protectSystem == "full") {
        readOnly = {"/usr", "/boot", "/efi", "/etc"};
    } else if (sandbox.protectSystem == "yes" || sandbox.protectSystem == "true") {
        readOnly = {"/usr", "/boot", "/efi"};
    }
    // The daemon runs in / under systemd: a relative folder lies there.
    const auto folder = (std::filesystem::path("/") / logDir).lexically_normal();
    bool blocked = false;
    for (const auto& ro : readOnly) {
        blocked = blocked || isWithin(folder, ro);
    }
    std::string allowed;
    for (const auto& rw : sandbox.writable) {
        if (isWithin(folder, std::filesystem::path(rw).lexically_normal())) {
            return std::nullopt;
        }
        allowed += (allowed.empty() ? "" : " ") + rw;
    }
    if (!blocked) {
        return std::nullopt;
    }
    return what + " " + folder.string() + " is read-only under the service unit " + files.front().string() +
           " (ProtectSystem=" + sandbox.protectSystem + ", writable: " + (allowed.empty() ? "none" : allowed) +
           "): add it to ReadWritePaths= in a drop-in (systemctl edit vppcmd)";
}

}  // namespace orvvpp::proc
