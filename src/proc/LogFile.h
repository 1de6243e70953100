// The "dez" logger's sinks: the rotating log file, which SIGHUP reopens, and under systemd a
// copy of the warnings and errors on stderr, for the journal.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace orvvpp::proc {

// Owned by dez_cmd. open() runs on the main thread before any other thread starts; reopen()
// runs on the main thread while workers log: the file's slot is a dist sink, whose own mutex
// orders the swap against every line being written.
class LogFile {
public:
    // The daemon's logger; another program passes its own name to open().
    static constexpr const char* DEFAULT_NAME = "dez";
    static constexpr const char* PATTERN = "%Y-%m-%d %H:%M:%S %L : %v";
    // The files hold every command and result: readable by the service's group at most,
    // whatever the umask. The same for the folders made for them.
    static constexpr unsigned FILE_MODE = 0640;
    static constexpr unsigned FOLDER_MODE = 0750;

    // Marks a line as routine: written to the log file at its level, never copied to the
    // journal, which is kept for what an operator must act on. Pass it as the first argument
    // of spdlog::logger::log; the pattern shows no source, so the file's line is unchanged.
    static const spdlog::source_loc ROUTINE;

    LogFile() = default;
    virtual ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Creates and registers the logger `name` with the rotating file at `path` (its folder is
    // made when missing) and, when stderr is the journal, the stderr copy. Sets the registry's
    // pattern. Throws spdlog::spdlog_ex when the file cannot be opened.
    std::shared_ptr<spdlog::logger> open(const std::string& path, std::size_t maxBytes, std::size_t maxFiles,
                                         const std::string& name = DEFAULT_NAME);

    // Opens the file at its path anew, creating it when it was moved away (logrotate), and
    // puts it in the old one's place. False with `error` set when it cannot be opened: the old
    // file then stays in use.
    bool reopen(std::string& error);
    // The same at `path` with new rotation bounds (a reload); the old file stays in use when
    // the new one cannot be opened.
    bool reopen(const std::string& path, std::size_t maxBytes, std::size_t maxFiles, std::string& error);

    // `level` (spdlog's numbering, 6 off) governs the log file only: the journal copy takes
    // warnings and errors whatever it says. Call after open().
    void setLevel(spdlog::level::level_enum level);

    const std::string& path() const { return _path; }
    // True when warnings and errors are copied to stderr (journalIsStderr() at open()).
    bool copiesToJournal() const { return _journal; }

    // True when this process's stderr is the stream that systemd named in $JOURNAL_STREAM.
    static bool journalIsStderr();
    // Makes the missing folders of `dir` with FOLDER_MODE; those that exist keep theirs.
    static bool makeFolders(const std::string& dir, std::string& error);

private:
    std::shared_ptr<spdlog::sinks::sink> makeFileSink() const;

    std::string _path;
    std::size_t _maxBytes = 0;
    std::size_t _maxFiles = 0;
    bool _journal = false;
    std::shared_ptr<spdlog::logger> _logger;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> _fileSlot;
};

}  // namespace orvvpp::proc
