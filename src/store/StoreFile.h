// The SQLite file of the store: its checks at open, its rows and its size. Used by one thread at a
// time: the main thread until the writer starts, after it the thread that runs the store's cycle
// (the writer, or a caller while the writer is idle).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "store/ResultStore.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvvpp::store {

enum class FaultKind { full, io, readOnly, denied, inUse, newer, corrupt, other };

struct FileFault {
    FaultKind kind = FaultKind::other;
    std::string detail;  // SQLite's or the system's words, for the log
};

// One kept result as the memory knows it: the text stays on disk.
struct ResultRow {
    std::uint64_t id = 0;
    std::uint64_t size = 0;
};

// What one transaction writes.
struct Batch {
    std::vector<std::pair<std::uint64_t, std::string>> results;  // id, text
    std::vector<CommandRecord> commands;
    std::vector<std::uint64_t> endCommands;  // command records answered or forgotten
    std::vector<std::uint64_t> deleteResults;
    bool empty() const {
        return results.empty() && commands.empty() && endCommands.empty() && deleteResults.empty();
    }
};

class StoreFile {
public:
    // `journalLimit`: the bytes the journal keeps between checkpoints, and keeps on disk after
    // one, so that commits overwrite it in place rather than grow it.
    StoreFile(std::string path, std::string vfs, bool syncFull, std::uint64_t journalLimit,
              std::shared_ptr<spdlog::logger> logger);
    ~StoreFile();
    StoreFile(const StoreFile&) = delete;
    StoreFile& operator=(const StoreFile&) = delete;

    // Opens the file and takes its lock; a corrupt or foreign file (or any file when
    // `setAsideFirst`, after corruption met at work) is renamed aside and a new one starts.
    std::optional<FileFault> open(bool setAsideFirst = false);
    // Closes; `clean` folds the journal into the file first (at a stop, not after a fault).
    void close(bool clean);
    bool isOpen() const { return _db != nullptr; }

    // What the file holds, oldest first; valid after a successful open.
    std::optional<FileFault> results(std::vector<ResultRow>& rows);
    std::optional<FileFault> commands(std::vector<CommandRecord>& records);

    std::optional<FileFault> commit(const Batch& batch);
    // Syncs the journal: every commit so far is then on the disk (with sync normal, commits
    // are not synced one by one).
    std::optional<FileFault> syncJournal();
    // `found` false: no such row (given up to the bound meanwhile).
    std::optional<FileFault> read(std::uint64_t id, std::string& text, bool& found);
    // Folds the journal into the file once it has grown past its limit, and gives free pages
    // back above `freeLimit`; `used`: the bytes of the pages in use.
    std::optional<FileFault> tidy(std::uint64_t freeLimit, std::uint64_t& used);

    std::uint64_t bytesOnDisk() const;
    // Files renamed aside since the start: faults of the disk too.
    std::uint64_t setAsideCount() const { return _setAside; }
    std::uint64_t journalBytes() const;

private:
    std::optional<FileFault> openOnce();
    std::optional<FileFault> withoutJournal(const FileFault& withIt);
    std::optional<FileFault> check(bool& fresh);
    std::optional<FileFault> setUp(bool fresh);
    std::optional<FileFault> setAside(const std::string& why);
    std::optional<FileFault> exec(const char* sql);
    std::optional<FileFault> pragmaInt(const char* sql, std::int64_t& value);
    std::optional<FileFault> stepInt(sqlite3_stmt* stmt, std::int64_t& value);
    FileFault fault(int rc) const;
    sqlite3_stmt* prepare(const char* sql, std::optional<FileFault>& error);

    std::string _path;
    std::string _vfs;
    bool _syncFull;
    std::uint64_t _journalLimit;
    std::shared_ptr<spdlog::logger> _logger;
    sqlite3* _db = nullptr;
    std::uint64_t _setAside = 0;
    sqlite3_stmt* _insertResult = nullptr;
    sqlite3_stmt* _insertCommand = nullptr;
    sqlite3_stmt* _deleteResult = nullptr;
    sqlite3_stmt* _deleteCommand = nullptr;
    sqlite3_stmt* _readResult = nullptr;
    sqlite3_stmt* _begin = nullptr;
    sqlite3_stmt* _commit = nullptr;
    sqlite3_stmt* _pageCount = nullptr;
    sqlite3_stmt* _freeCount = nullptr;
    std::int64_t _pageSize = 0;
};

}  // namespace orvvpp::store
