// The SQLite file of the store. Used by one thread at a time: the main thread until the writer
// starts, the writer thread after.
#include "store/StoreFile.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "wire/LogLocation.h"

namespace orvvpp::store {

namespace {

// Any stat failure, a missing file included, counts as zero bytes, so an absent journal adds
// nothing to the sizes below.
std::uint64_t sizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

// Only stores the settings; nothing touches the disk until open().
StoreFile::StoreFile(std::string path, std::string vfs, bool syncFull, std::uint64_t journalLimit,
                     std::shared_ptr<spdlog::logger> logger)
    : _path(std::move(path)), _vfs(std::move(vfs)), _syncFull(syncFull), _journalLimit(journalLimit),
      _logger(std::move(logger)) {}

// Closes without a checkpoint, so a destroyed object leaves the journal beside the file for the
// next open.
StoreFile::~StoreFile() { close(false); }

// Builds the log text from SQLite's generic words for the code, then the connection's own message,
// then the path, then the system error, and maps the code to a FaultKind.
FileFault StoreFile::fault(int rc) const {
    FileFault f;
    f.detail = sqlite3_errstr(rc);
    if (_db != nullptr && sqlite3_errcode(_db) != SQLITE_OK) {
        const char* message = sqlite3_errmsg(_db);
        // Compares contents, so a message that only repeats the generic words is not added twice.
        if (message != nullptr && f.detail != message) {
            f.detail += std::string(": ") + message;
        }
    }
    // The system error is asked for only while a connection exists; after a failed open it is zero
    // and no reason in brackets is added.
    const int error = _db != nullptr ? sqlite3_system_errno(_db) : 0;
    // Masking keeps the primary code: an extended SQLITE_IOERR_WRITE (778) becomes SQLITE_IOERR
    // (10).
    switch (rc & 0xff) {
        case SQLITE_FULL: f.kind = FaultKind::full; break;
        // A write error whose system cause is ENOSPC is treated as a full disk, not as a fault of
        // the device.
        case SQLITE_IOERR: f.kind = error == ENOSPC ? FaultKind::full : FaultKind::io; break;
        case SQLITE_READONLY: f.kind = FaultKind::readOnly; break;
        case SQLITE_PERM: f.kind = FaultKind::denied; break;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: f.kind = FaultKind::inUse; break;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: f.kind = FaultKind::corrupt; break;
        case SQLITE_CANTOPEN:
            f.kind = error == EROFS ? FaultKind::readOnly : error == EACCES ? FaultKind::denied : FaultKind::other;
            break;
        default: f.kind = FaultKind::other; break;
    }
    // Runs after the switch so that a read-only result caused by EACCES is reported as denied
    // rather than read-only.
    if ((rc & 0xff) == SQLITE_READONLY && error == EACCES) {
        f.kind = FaultKind::denied;
    }
    // The operator needs the file and the system's reason to act.
    f.detail += " : " + _path;
    if (error != 0) {
        f.detail += std::string(" (") + std::strerror(error) + ")";
    }
    return f;
}

std::optional<FileFault> StoreFile::exec(const char* sql) {
    const int rc = sqlite3_exec(_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        return fault(rc);
    }
    return std::nullopt;
}

// Runs a one-shot statement and reads its first column; on no row, `value` keeps what the caller
// put in it.
std::optional<FileFault> StoreFile::pragmaInt(const char* sql, std::int64_t& value) {
    std::optional<FileFault> error;
    sqlite3_stmt* stmt = prepare(sql, error);
    if (stmt == nullptr) {
        return error;
    }
    error = stepInt(stmt, value);
    sqlite3_finalize(stmt);
    return error;
}

// Reset on every path so the statements kept open (_pageCount, _freeCount) can be stepped again on
// the next tidy.
std::optional<FileFault> StoreFile::stepInt(sqlite3_stmt* stmt, std::int64_t& value) {
    const int rc = sqlite3_step(stmt);
    std::optional<FileFault> error;
    if (rc == SQLITE_ROW) {
        value = sqlite3_column_int64(stmt, 0);
    } else if (rc != SQLITE_DONE) {
        error = fault(rc);
    }
    sqlite3_reset(stmt);
    return error;
}

sqlite3_stmt* StoreFile::prepare(const char* sql, std::optional<FileFault>& error) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(_db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        error = fault(rc);
        // A failed prepare may still hand back a statement; finalizing it leaves nothing behind
        // and the caller sees only nullptr.
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return stmt;
}

void StoreFile::close(bool clean) {
    // Finalizing a null statement does nothing, and each pointer is nulled, so close may run
    // twice, as it does after an explicit close and again in the destructor.
    for (sqlite3_stmt** stmt : {&_insertResult, &_insertCommand, &_deleteResult, &_deleteCommand, &_readResult,
                                &_begin, &_commit, &_pageCount, &_freeCount}) {
        sqlite3_finalize(*stmt);
        *stmt = nullptr;
    }
    if (_db == nullptr) {
        return;
    }
    if (clean) {
        // The last connection folds the journal into the file and removes it.
        sqlite3_db_config(_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    }
    sqlite3_close_v2(_db);
    _db = nullptr;
}

std::optional<FileFault> StoreFile::results(std::vector<ResultRow>& rows) {
    std::optional<FileFault> error;
    // For a blob, length() gives its bytes, so the text itself is not loaded; rows are appended to
    // `rows`, which is not cleared first.
    sqlite3_stmt* stmt = prepare("SELECT id, length(text) FROM results ORDER BY id", error);
    if (stmt == nullptr) {
        return error;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        rows.push_back({static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0)),
                        static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 1))});
    }
    if (rc != SQLITE_DONE) {
        error = fault(rc);
    }
    sqlite3_finalize(stmt);
    return error;
}

std::optional<FileFault> StoreFile::commands(std::vector<CommandRecord>& records) {
    std::optional<FileFault> error;
    sqlite3_stmt* stmt = prepare("SELECT id, text FROM commands ORDER BY id", error);
    if (stmt == nullptr) {
        return error;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        // An empty blob comes back as a null pointer, which is why null becomes an empty string
        // rather than a read.
        const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, 1));
        const int size = sqlite3_column_bytes(stmt, 1);
        records.push_back({static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0)),
                           data != nullptr ? std::string(data, static_cast<std::size_t>(size)) : std::string()});
    }
    if (rc != SQLITE_DONE) {
        error = fault(rc);
    }
    sqlite3_finalize(stmt);
    return error;
}

std::optional<FileFault> StoreFile::commit(const Batch& batch) {
    // Each step resets the statement and drops its bindings, so the SQLITE_STATIC pointers into
    // `batch` are not kept past the step that used them.
    auto step = [this](sqlite3_stmt* stmt) -> std::optional<FileFault> {
        const int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        return rc == SQLITE_DONE ? std::nullopt : std::optional<FileFault>(fault(rc));
    };
    // A failed BEGIN leaves `error` set, so every loop breaks at once and COMMIT is skipped.
    auto error = step(_begin);
    for (const auto& record : batch.commands) {
        if (error) break;
        sqlite3_bind_int64(_insertCommand, 1, static_cast<sqlite3_int64>(record.id));
        sqlite3_bind_blob64(_insertCommand, 2, record.text.data(), record.text.size(), SQLITE_STATIC);
        error = step(_insertCommand);
    }
    for (const auto& [id, text] : batch.results) {
        if (error) break;
        sqlite3_bind_int64(_insertResult, 1, static_cast<sqlite3_int64>(id));
        sqlite3_bind_blob64(_insertResult, 2, text.data(), text.size(), SQLITE_STATIC);
        error = step(_insertResult);
    }
    for (std::uint64_t id : batch.endCommands) {
        if (error) break;
        sqlite3_bind_int64(_deleteCommand, 1, static_cast<sqlite3_int64>(id));
        error = step(_deleteCommand);
    }
    for (std::uint64_t id : batch.deleteResults) {
        if (error) break;
        sqlite3_bind_int64(_deleteResult, 1, static_cast<sqlite3_int64>(id));
        error = step(_deleteResult);
    }
    if (!error) {
        error = step(_commit);
    }
    // A rollback is sent only while a transaction is still open; after a failed BEGIN the
    // connection is already in autocommit and nothing is sent.
    if (error && !sqlite3_get_autocommit(_db)) {
        sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return error;
}

std::optional<FileFault> StoreFile::syncJournal() {
    sqlite3_file* journal = nullptr;
    // Asks SQLite for its handle on the WAL file, so that the journal alone can be synced without
    // a checkpoint.
    const int rc = sqlite3_file_control(_db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal);
    if (rc != SQLITE_OK) {
        return fault(rc);
    }
    if (journal == nullptr || journal->pMethods == nullptr) {
        return std::nullopt;  // no journal open: every commit so far went through a synced checkpoint
    }
    // Syncs that handle directly; the system error is read from the connection afterwards.
    const int synced = journal->pMethods->xSync(journal, SQLITE_SYNC_NORMAL);
    if (synced != SQLITE_OK) {
        FileFault f;
        f.kind = FaultKind::io;
        f.detail = std::string(sqlite3_errstr(synced)) + ": " + _path + "-wal";
        const int error = sqlite3_system_errno(_db);
        if (error != 0) {
            f.detail += std::string(" (") + std::strerror(error) + ")";
        }
        return f;
    }
    return std::nullopt;
}

// Needs a successful open, since _readResult is prepared there; `text` is left as it was when the
// row is not found.
std::optional<FileFault> StoreFile::read(std::uint64_t id, std::string& text, bool& found) {
    sqlite3_bind_int64(_readResult, 1, static_cast<sqlite3_int64>(id));
    const int rc = sqlite3_step(_readResult);
    found = rc == SQLITE_ROW;
    if (found) {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(_readResult, 0));
        text.assign(data != nullptr ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(_readResult, 0)));
    }
    sqlite3_reset(_readResult);
    sqlite3_clear_bindings(_readResult);
    // Both a row and no row count as success; only other codes become a fault.
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? std::nullopt : std::optional<FileFault>(fault(rc));
}

std::optional<FileFault> StoreFile::tidy(std::uint64_t freeLimit, std::uint64_t& used) {
    std::int64_t pages = 0;
    std::int64_t freePages = 0;
    const std::int64_t pageSize = _pageSize;
    if (auto error = stepInt(_pageCount, pages)) {
        return error;
    }
    if (auto error = stepInt(_freeCount, freePages)) {
        return error;
    }
    // Example: 1000 pages with 200 free at 4096 bytes each gives used = 800 × 4096 = 3,276,800
    // bytes.
    used = static_cast<std::uint64_t>((pages - freePages) * pageSize);
    // Pages are given back only when the free bytes exceed `freeLimit`.
    const bool shrink = static_cast<std::uint64_t>(freePages * pageSize) > freeLimit;
    if (shrink) {
        // A few pages at a time: each page moved writes itself, its parent and its map entry
        // into the journal, which has a bound of its own.
        const std::uint64_t pagesNow = std::max<std::uint64_t>(1, freeLimit / 4 / (3 * static_cast<std::uint64_t>(pageSize)));
        if (auto error = exec(("PRAGMA incremental_vacuum(" + std::to_string(pagesNow) + ")").c_str())) {
            return error;
        }
    }
    // RESTART, not TRUNCATE: the next commit writes the journal from its start again, over
    // blocks the file already has (journal_size_limit cuts it back to the limit). A journal
    // that grows changes its size and its blocks, which each sync must write as well; one
    // overwritten in place does not (on ext4, commits alone: about a third less time and CPU).
    if (shrink || journalBytes() > _journalLimit) {
        // Runs after any shrink, or whenever the WAL file on disk exceeds _journalLimit, even when
        // nothing was vacuumed.
        return exec("PRAGMA wal_checkpoint(RESTART)");
    }
    return std::nullopt;
}

std::uint64_t StoreFile::journalBytes() const { return sizeOf(_path + "-wal"); }

// Counts the main file and its journal; the side list is not included.
std::uint64_t StoreFile::bytesOnDisk() const { return sizeOf(_path) + sizeOf(_path + "-wal"); }

}  // namespace orvvpp::store
