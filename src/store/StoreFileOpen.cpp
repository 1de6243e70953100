// Opening the store's file: its checks (foreign, corrupt, newer, in use), its set-up and the
// renaming aside of a file that is not fit. Runs on the thread that uses the StoreFile.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "store/StoreFile.h"
#include "wire/LogLocation.h"

namespace orvvpp::store {

namespace {

// Marks the file as this daemon's: any other SQLite file is foreign.
constexpr std::int64_t applicationId = 0x56505053;  // "VPPS"
// The layout of the tables; a file with a greater one was written by a newer version.
constexpr std::int64_t layoutVersion = 1;

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string utcStamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm {};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

}  // namespace

std::optional<FileFault> StoreFile::open(bool setAsideFirst) {
    if (setAsideFirst) {
        if (auto error = setAside("corrupt")) {
            return error;
        }
    }
    auto error = openOnce();
    if (error && error->kind == FaultKind::corrupt && exists(_path + "-wal")) {
        error = withoutJournal(*error);
    }
    if (error && (error->kind == FaultKind::corrupt)) {
        const std::string why = error->detail.rfind("foreign", 0) == 0 ? "foreign" : "corrupt";
        _logger->error(DEZ_AT("  store: {} : {}"), _path, error->detail);
        if (auto asideError = setAside(why)) {
            return asideError;
        }
        error = openOnce();
        if (error && error->kind == FaultKind::corrupt) {
            error->kind = FaultKind::other;  // a new file that is corrupt at once: not the file's fault
        }
    }
    return error;
}

std::optional<FileFault> StoreFile::withoutJournal(const FileFault& withIt) {
    // A journal left by another database (copied or restored beside the file) makes a sound
    // file look foreign or corrupt: tried once without it, it is named as the cause.
    close(false);
    const std::string journal = _path + "-wal";
    const std::string aside = _path + ".foreign-journal-" + utcStamp();
    if (std::rename(journal.c_str(), aside.c_str()) != 0) {
        return withIt;
    }
    auto error = openOnce();
    if (error) {
        close(false);
        std::rename(aside.c_str(), journal.c_str());  // the file's own fault: both go aside together
        return withIt;
    }
    ++_setAside;
    _logger->error(DEZ_AT("  store: {} : the journal {} is not this file's ({}); set aside as {}"), _path, journal,
                   withIt.detail, aside);
    return std::nullopt;
}

std::optional<FileFault> StoreFile::openOnce() {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(_path.c_str(), &_db, flags, _vfs.empty() ? nullptr : _vfs.c_str());
    std::optional<FileFault> error;
    if (rc != SQLITE_OK) {
        error = fault(rc);
        close(false);
        return error;
    }
    sqlite3_extended_result_codes(_db, 1);
    // Nothing is written behind our back: a newer version's file stays as it was.
    sqlite3_db_config(_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    bool fresh = false;
    error = exec("PRAGMA locking_mode=EXCLUSIVE");
    if (!error && sqlite3_db_readonly(_db, "main") == 1) {
        // SQLite opened it for reading only: the system says why.
        const bool denied = ::access(_path.c_str(), W_OK) != 0 && errno == EACCES;
        error = FileFault{denied ? FaultKind::denied : FaultKind::readOnly,
                          "cannot be written : " + _path + " (" + std::strerror(denied ? EACCES : EROFS) + ")"};
    }
    if (!error) {
        error = check(fresh);
    }
    if (!error) {
        error = setUp(fresh);
    }
    if (!error) {
        _insertResult = prepare("INSERT OR REPLACE INTO results(id, text) VALUES(?, ?)", error);
        _insertCommand = prepare("INSERT OR REPLACE INTO commands(id, text) VALUES(?, ?)", error);
        _deleteResult = prepare("DELETE FROM results WHERE id = ?", error);
        _deleteCommand = prepare("DELETE FROM commands WHERE id = ?", error);
        _readResult = prepare("SELECT text FROM results WHERE id = ?", error);
        _begin = prepare("BEGIN IMMEDIATE", error);
        _commit = prepare("COMMIT", error);
        _pageCount = prepare("PRAGMA page_count", error);
        _freeCount = prepare("PRAGMA freelist_count", error);
    }
    if (!error) {
        error = pragmaInt("PRAGMA page_size", _pageSize);
    }
    if (error) {
        close(false);
    }
    return error;
}

std::optional<FileFault> StoreFile::check(bool& fresh) {
    std::int64_t pages = 0;
    std::int64_t application = 0;
    std::int64_t version = 0;
    if (auto error = pragmaInt("PRAGMA page_count", pages)) {
        return error;
    }
    if (pages == 0) {
        fresh = true;
        return std::nullopt;
    }
    if (auto error = pragmaInt("PRAGMA application_id", application)) {
        return error;
    }
    if (auto error = pragmaInt("PRAGMA user_version", version)) {
        return error;
    }
    std::int64_t anyTable = 0;
    if (auto error = pragmaInt("SELECT count(*) FROM sqlite_master", anyTable)) {
        return error;
    }
    if (application == 0 && version == 0 && anyTable == 0) {
        // A first start cut off before its tables (auto_vacuum and journal_mode each commit a
        // header of their own): the file holds nothing, and becomes the store.
        fresh = true;
        return std::nullopt;
    }
    if (application != applicationId) {
        return FileFault{FaultKind::corrupt, "foreign: not a store of this daemon"};
    }
    if (version > layoutVersion) {
        return FileFault{FaultKind::newer, "layout " + std::to_string(version)};
    }
    std::int64_t tables = 0;
    if (auto error = pragmaInt("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                               "('results', 'commands')",
                               tables)) {
        return error;
    }
    // Tables of the right names and version but other columns would fail every statement, and
    // the file would be retried for ever: it is not the store's.
    std::int64_t columnsFit = 0;
    if (tables == 2) {
        const char* sql = "SELECT (SELECT count(*) FROM pragma_table_info('results')) = 2"
                          " AND (SELECT count(*) FROM pragma_table_info('results') WHERE"
                          " (cid = 0 AND name = 'id' AND pk = 1) OR (cid = 1 AND name = 'text')) = 2"
                          " AND (SELECT count(*) FROM pragma_table_info('commands')) = 2"
                          " AND (SELECT count(*) FROM pragma_table_info('commands') WHERE"
                          " (cid = 0 AND name = 'id' AND pk = 1) OR (cid = 1 AND name = 'text')) = 2";
        if (auto error = pragmaInt(sql, columnsFit)) {
            return error;
        }
    }
    if (version < layoutVersion || tables != 2 || columnsFit != 1) {
        return FileFault{FaultKind::corrupt, "foreign: its tables are not the store's"};
    }
    std::optional<FileFault> error;
    sqlite3_stmt* stmt = prepare("PRAGMA quick_check", error);
    if (stmt == nullptr) {
        return error;
    }
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        if (text == nullptr || std::strcmp(text, "ok") != 0) {
            error = FileFault{FaultKind::corrupt, std::string("corrupt: ") + (text != nullptr ? text : "")};
        }
    } else if (rc != SQLITE_DONE) {
        error = fault(rc);
    }
    sqlite3_finalize(stmt);
    return error;
}

std::optional<FileFault> StoreFile::setUp(bool fresh) {
    if (fresh) {
        // Set before the first table: deleted rows can give their pages back to the disk.
        if (auto error = exec("PRAGMA auto_vacuum=INCREMENTAL")) {
            return error;
        }
    }
    // The heap holds the journal's index (locking_mode EXCLUSIVE): no -shm file, and the lock
    // taken below stays until the file closes.
    if (auto error = exec("PRAGMA journal_mode=WAL")) {
        return error;
    }
    if (auto error = exec(_syncFull ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL")) {
        return error;
    }
    // The writer folds the journal itself, against the byte bound.
    const std::string journal = "PRAGMA wal_autocheckpoint=0; PRAGMA journal_size_limit=" + std::to_string(_journalLimit);
    if (auto error = exec(journal.c_str())) {
        return error;
    }
    if (fresh) {
        const std::string schema = "BEGIN IMMEDIATE;"
                                   "CREATE TABLE results(id INTEGER PRIMARY KEY, text BLOB NOT NULL);"
                                   "CREATE TABLE commands(id INTEGER PRIMARY KEY, text BLOB NOT NULL);"
                                   "PRAGMA application_id=" + std::to_string(applicationId) + ";"
                                   "PRAGMA user_version=" + std::to_string(layoutVersion) + ";"
                                   "COMMIT";
        auto error = exec(schema.c_str());
        if (error && !sqlite3_get_autocommit(_db)) {
            sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        return error;
    }
    // A write at once: it takes the lock for good and proves the disk takes writes.
    auto error = exec("BEGIN IMMEDIATE; PRAGMA user_version=1; COMMIT");
    if (error && !sqlite3_get_autocommit(_db)) {
        sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return error;
}

std::optional<FileFault> StoreFile::setAside(const std::string& why) {
    close(false);
    const std::string base = _path + "." + why + "-" + utcStamp();
    std::string target = base;
    for (int n = 1; exists(target); ++n) {
        target = base + "-" + std::to_string(n);
    }
    if (exists(_path) && std::rename(_path.c_str(), target.c_str()) != 0) {
        const int error = errno;
        return FileFault{error == EROFS ? FaultKind::readOnly : error == EACCES ? FaultKind::denied : FaultKind::other,
                         "cannot set " + _path + " aside: " + std::strerror(error)};
    }
    // A journal left beside a new file would be read into it: it goes along, or nothing starts.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const std::string from = _path + suffix;
        if (exists(from) && std::rename(from.c_str(), (target + suffix).c_str()) != 0) {
            const int error = errno;
            return FileFault{error == EROFS ? FaultKind::readOnly : error == EACCES ? FaultKind::denied : FaultKind::other,
                             "cannot set " + from + " aside: " + std::strerror(error)};
        }
    }
    ++_setAside;
    _logger->error(DEZ_AT("  store: {} set aside as {}; a new store starts"), _path, target);
    return std::nullopt;
}

}  // namespace orvvpp::store
