// Shared helpers of the unit tests: a captured "dez" logger, temporary folders, settings files.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace vppcmd_test {

// Registers a logger named "dez" at trace level whose lines ("L : message") are kept
// in memory; drops it again on destruction.
class CapturedLog {
public:
    CapturedLog();
    ~CapturedLog();
    std::vector<std::string> lines() const;
    // True when some line equals `line` exactly ("I : [file:1]  text").
    bool has(const std::string& line) const;
    // True when some line contains `part`.
    bool contains(const std::string& part) const;
    std::size_t count(const std::string& part) const;
    void clear();
    std::shared_ptr<spdlog::logger> logger() const { return _logger; }

private:
    struct Sink;
    std::shared_ptr<Sink> _sink;
    std::shared_ptr<spdlog::logger> _logger;
};

// A fresh folder under the system temporary folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return _path; }
    // Writes `content` to path()/name and returns the full path.
    std::string write(const std::string& name, const std::string& content, bool executable = false) const;

private:
    std::string _path;
};

std::string readFile(const std::string& path);
std::string fixturePath(const std::string& name);

// Polls `condition` until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Replaces the settings singleton by one read from `json` (written to a file in `dir`).
void useSettings(const TempDir& dir, const std::string& json);

}  // namespace vppcmd_test
