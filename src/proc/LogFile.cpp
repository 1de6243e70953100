// The "dez" logger's sinks: the rotating log file, which SIGHUP reopens, and the journal copy.
#include "proc/LogFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

namespace orvvpp::proc {

namespace {

constexpr const char ROUTINE_MARK[] = "vppcmd-routine";

bool isRoutine(const spdlog::details::log_msg& msg) {
    return msg.source.filename != nullptr && std::strcmp(msg.source.filename, ROUTINE_MARK) == 0;
}

// Warnings and errors on stderr as "<N>vppcmd: message": journald takes the <N> as the
// line's priority (SyslogLevelPrefix=), so `systemctl status` shows them as such.
class JournalSink : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (isRoutine(msg)) {
            return;
        }
        const int priority = msg.level >= spdlog::level::critical ? 2 : msg.level == spdlog::level::err ? 3 : 4;
        std::fprintf(stderr, "<%d>vppcmd: %.*s\n", priority, static_cast<int>(msg.payload.size()),
                     msg.payload.data());
    }
    void flush_() override { std::fflush(stderr); }
};

// Every open of a log file, the first, a reopen and each rotation: a file this process made
// gets FILE_MODE; one that was there loses what FILE_MODE does not allow and keeps the rest.
spdlog::file_event_handlers fileModeHandlers() {
    auto existed = std::make_shared<bool>(false);
    spdlog::file_event_handlers handlers;
    handlers.before_open = [existed](const spdlog::filename_t& name) {
        *existed = ::access(name.c_str(), F_OK) == 0;
    };
    handlers.after_open = [existed](const spdlog::filename_t&, std::FILE* stream) {
        const int fd = ::fileno(stream);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            return;
        }
        const mode_t wanted = *existed ? (st.st_mode & LogFile::FILE_MODE) : LogFile::FILE_MODE;
        if ((st.st_mode & 07777) != wanted) {
            ::fchmod(fd, wanted);
        }
    };
    return handlers;
}

}  // namespace

const spdlog::source_loc LogFile::ROUTINE{ROUTINE_MARK, 0, ""};

LogFile::~LogFile() = default;

std::shared_ptr<spdlog::sinks::sink> LogFile::makeFileSink() const {
    // The handlers run under the sink's own lock, one open at a time.
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(_path, _maxBytes, _maxFiles, false,
                                                                       fileModeHandlers());
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(PATTERN, spdlog::pattern_time_type::local));
    return sink;
}

std::shared_ptr<spdlog::logger> LogFile::open(const std::string& path, std::size_t maxBytes, std::size_t maxFiles,
                                              const std::string& name) {
    _path = path;
    _maxBytes = maxBytes;
    _maxFiles = maxFiles;
    const std::size_t slash = path.rfind('/');
    std::string folderError;
    if (slash != std::string::npos && slash > 0) {
        // A failure shows as the file's own error below.
        makeFolders(path.substr(0, slash), folderError);
    }
    _fileSlot = std::make_shared<spdlog::sinks::dist_sink_mt>();
    _fileSlot->add_sink(makeFileSink());
    spdlog::drop(name);
    auto logger = std::make_shared<spdlog::logger>(name, _fileSlot);
    _logger = logger;
    spdlog::register_logger(logger);
    spdlog::set_pattern(PATTERN, spdlog::pattern_time_type::local);
    // After the pattern: the registry's pattern would replace the journal line's own form.
    _journal = journalIsStderr();
    if (_journal) {
        auto journal = std::make_shared<JournalSink>();
        journal->set_level(spdlog::level::warn);
        logger->sinks().push_back(journal);
    }
    return logger;
}

void LogFile::setLevel(spdlog::level::level_enum level) {
    _fileSlot->set_level(level);
    // The logger lets through what either sink wants; each sink then keeps its own level.
    _logger->set_level(_journal ? std::min(level, spdlog::level::warn) : level);
}

bool LogFile::reopen(std::string& error) { return reopen(_path, _maxBytes, _maxFiles, error); }

bool LogFile::reopen(const std::string& path, std::size_t maxBytes, std::size_t maxFiles, std::string& error) {
    const std::string oldPath = _path;
    const std::size_t oldBytes = _maxBytes;
    const std::size_t oldFiles = _maxFiles;
    _path = path;
    _maxBytes = maxBytes;
    _maxFiles = maxFiles;
    // Made here rather than by spdlog, whose folders would follow the umask (0755 by hand).
    const std::size_t slash = path.rfind('/');
    std::string folderError;
    if (slash != std::string::npos && slash > 0) {
        // A failure shows as the file's own error below.
        makeFolders(path.substr(0, slash), folderError);
    }
    try {
        _fileSlot->set_sinks({makeFileSink()});
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        _path = oldPath;
        _maxBytes = oldBytes;
        _maxFiles = oldFiles;
        return false;
    }
}

bool LogFile::makeFolders(const std::string& dir, std::string& error) {
    std::string path;
    std::size_t from = 0;
    while (from <= dir.size()) {
        const std::size_t slash = dir.find('/', from);
        const std::size_t end = slash == std::string::npos ? dir.size() : slash;
        path = dir.substr(0, end);
        from = end + 1;
        if (path.empty() || path == "." || path == "..") {
            continue;
        }
        if (::mkdir(path.c_str(), FOLDER_MODE) == 0) {
            // mkdir's mode passes through the umask; the folder's mode must not.
            ::chmod(path.c_str(), FOLDER_MODE);
        } else if (errno != EEXIST) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool LogFile::journalIsStderr() {
    // "device:inode" of the stream that systemd connected; stderr may have been redirected.
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) {
        return false;
    }
    struct stat st {};
    return fstat(STDERR_FILENO, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

}  // namespace orvvpp::proc
