// `vpplogger --check-config`: logger.conf read as a start reads it, and what a start would trip on (main thread).
#include "loggerapp/LoggerConfigCheck.h"

#include "loggerapp/EchonetConfig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>

namespace orvvpp::loggerapp {

namespace {

// When the file was not read, one file-wide error is reported and the ignored keys are not
// visited. Only a read file falls through to them.
void fileProblems(const LoggerSettings& settings, std::vector<LoggerProblem>& problems) {
    switch (settings.fileResult()) {
    case data::SettingsFileResult::Read:
        break;
    case data::SettingsFileResult::CannotOpen:
        // An empty key makes checkLoggerConfig print the line without a "key": part.
        problems.push_back({true, "", "cannot open: " + settings.fileError()});
        return;
    case data::SettingsFileResult::NotJson:
        problems.push_back({true, "", "is not valid JSON: " + settings.fileError()});
        return;
    case data::SettingsFileResult::NotObject:
        problems.push_back({true, "", settings.fileError()});
        return;
    }
    // Every ignored key counts as an error. When a default took its place, the reason gains a
    // note, for example "(the default 8082 is used)".
    for (const auto& ignored : settings.ignored()) {
        problems.push_back({true, ignored.key,
                            ignored.reason + (ignored.defaultUsed.empty() ? "" : " (the default " +
                                                                                     ignored.defaultUsed + " is used)")});
    }
}

void frontProblems(const LoggerSettings& settings, std::vector<LoggerProblem>& problems) {
    const std::string& address = settings.text(lkeys::front_address);
    // Sized for an IPv6 address, so the buffer fits either family.
    unsigned char buffer[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, address.c_str(), buffer) != 1 && inet_pton(AF_INET6, address.c_str(), buffer) != 1) {
        problems.push_back({true, "front.address", "not an IPv4 or IPv6 address: \"" + address + "\""});
    } else if (settings.listensBeyondLoopback()) {
        problems.push_back({false, "front.address",
                            address + " is not a loopback address: anyone who reaches it may command the devices"});
    }
    const std::string& path = settings.text(lkeys::front_path);
    // An empty path fails too, since it does not begin with '/'.
    if (path.empty() || path[0] != '/') {
        problems.push_back({true, "front.path", "must begin with /, found \"" + path + "\""});
    }
}

void pathProblems(const LoggerSettings& settings, std::vector<LoggerProblem>& problems) {
    const std::filesystem::path logFile = settings.logFilePath();
    std::error_code ec;
    // The error_code keeps these calls from throwing. A path that cannot be examined is not taken
    // for a directory.
    if (std::filesystem::is_directory(logFile, ec)) {
        problems.push_back({true, "log.log_file", logFile.string() + ": is a directory"});
    }
    std::filesystem::path folder = logFile.parent_path();
    // Walks up to the nearest folder that exists and checks that one. For
    // /var/local/orvlog/vpplogger.log with orvlog missing, /var/local is checked. The loop stops
    // at the root, whose parent is itself.
    while (!folder.empty() && !std::filesystem::exists(folder, ec) && folder != folder.parent_path()) {
        folder = folder.parent_path();
    }
    // A bare file name has an empty parent, so the check is skipped.
    if (!folder.empty() && ::access(folder.c_str(), W_OK | X_OK) != 0) {
        problems.push_back({true, "log.log_dir", "the log folder " + folder.string() + " is not writable"});
    }
    const std::filesystem::path stats = settings.text(lkeys::stats_file);
    // An empty stats file means statistics are off, so there is nothing to check.
    if (!stats.empty() && std::filesystem::is_directory(stats, ec)) {
        problems.push_back({true, "stats.file", stats.string() + ": is a directory"});
    }
}

// The device list and the measurement points: each entry that cannot be taken is left out.
void echonetProblems(const LoggerSettings& settings, std::vector<LoggerProblem>& problems) {
    // Reads the ECHONET sections exactly as a start would. Each of their messages counts as an
    // error with no key, since the message names its own location.
    const EchonetConfig config(settings);
    for (const std::string& error : config.errors()) {
        problems.push_back({true, "", error});
    }
}

}  // namespace

// The order of the calls sets the order of the report: file, front, paths, ECHONET Lite.
std::vector<LoggerProblem> loggerProblems(const LoggerSettings& settings) {
    std::vector<LoggerProblem> problems;
    fileProblems(settings, problems);
    frontProblems(settings, problems);
    pathProblems(settings, problems);
    echonetProblems(settings, problems);
    return problems;
}

// Every problem is printed, but only errors count. With warnings alone, the status is 0.
int checkLoggerConfig(const LoggerSettings& settings, std::ostream& out, std::ostream& err) {
    int errors = 0;
    for (const auto& problem : loggerProblems(settings)) {
        err << "vpplogger: " << (problem.error ? "error" : "warning") << ": settings file " << settings.path() << ": ";
        if (!problem.key.empty()) {
            err << '"' << problem.key << "\": ";
        }
        err << problem.reason << "\n";
        errors += problem.error ? 1 : 0;
    }
    // A file that was not read is still listed, with a note that the built-in defaults are in
    // effect.
    out << "settings file " << settings.path()
        << (settings.fileResult() == data::SettingsFileResult::Read
                ? ""
                : " (not usable: the built-in defaults are in effect)")
        << "\n";
    // One line per row of KEYS, in row order, with the value in effect.
    for (std::size_t i = 0; i < loggerKeyCount(); ++i) {
        const LoggerKey& key = loggerKeys()[i];
        out << "  " << data::rules::qualifiedName(key) << " = " << settings.valueText(key) << "\n";
    }
    return errors > 0 ? 1 : 0;
}

}  // namespace orvvpp::loggerapp
