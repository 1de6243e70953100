// Shared helpers of the unit tests.
#include "TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <spdlog/sinks/base_sink.h>

#include "data/SettingData.h"

namespace vppcmd_test {

// base_sink locks its mutex_ around sink_it_, and snapshot and reset take the same mutex_, so
// reading never races a logging thread.
struct CapturedLog::Sink : public spdlog::sinks::base_sink<std::mutex> {
    std::vector<std::string> lines;
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines;
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines.clear();
    }

protected:
    // The formatter applies the "%L : %v" pattern; trailing newlines and carriage returns are
    // stripped so lines compare equal to plain strings.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::string line = fmt::to_string(formatted);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        lines.push_back(line);
    }
    void flush_() override {}
};

CapturedLog::CapturedLog() : _sink(std::make_shared<Sink>()) {
    // Any earlier "dez" logger is dropped first, because spdlog refuses to register a second
    // logger under the same name.
    spdlog::drop("dez");
    _sink->set_pattern("%L : %v");
    _logger = std::make_shared<spdlog::logger>("dez", _sink);
    _logger->set_level(spdlog::level::trace);
    spdlog::register_logger(_logger);
}

CapturedLog::~CapturedLog() { spdlog::drop("dez"); }

std::vector<std::string> CapturedLog::lines() const { return _sink->snapshot(); }

bool CapturedLog::has(const std::string& line) const {
    for (const auto& l : lines()) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

bool CapturedLog::contains(const std::string& part) const { return count(part) > 0; }

// Counts lines, not occurrences: two lines each holding `part` twice give 2.
std::size_t CapturedLog::count(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& l : lines()) {
        if (l.find(part) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

void CapturedLog::clear() { _sink->reset(); }

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "vppcmd-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so `templ` becomes the created folder's name.
    if (mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    _path = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(_path, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content, bool executable) const {
    const std::string full = _path + "/" + name;
    // `name` may hold subfolders such as "a/b.conf"; they are created first.
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    // The temporary stream is flushed and closed at the end of this statement, before chmod runs.
    std::ofstream(full, std::ios::binary) << content;
    if (executable) {
        chmod(full.c_str(), 0755);
    }
    return full;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened yields an empty string.
    ss << in.rdbuf();
    return ss.str();
}

std::string fixturePath(const std::string& name) { return std::string(VPPCMD_FIXTURES_DIR) + "/" + name; }

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Checked once more after the deadline, so a condition met during the last sleep still counts.
    return condition();
}

void useSettings(const TempDir& dir, const std::string& json) {
    // Deleted first so the singleton is rebuilt from the new file; each call overwrites the same
    // "dez.conf".
    orvvpp::data::SettingData::deleteInstance();
    orvvpp::data::SettingData::createInstance(dir.write("dez.conf", json));
}

}  // namespace vppcmd_test
