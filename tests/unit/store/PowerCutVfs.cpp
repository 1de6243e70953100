// The power-cut VFS of the store's tests; SQLite calls it from the store's writer thread, the test
// from its own: one mutex guards the files' logs.
#include "PowerCutVfs.h"

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

namespace vppcmd_test {

namespace {

// One write or truncation made since the file's last successful sync; sync replays these in order
// onto the durable copy, and restore replays only those its random draw keeps.
struct Op {
    bool truncate = false;
    sqlite3_int64 offset = 0;  // or the new size
    std::string data;
};

struct Log {
    std::string durable;  // the file as the last sync left it on the disk
    // Ops in call order since the last successful sync of this path.
    std::vector<Op> pending;
};

std::mutex mutex;
std::map<std::string, Log> logs;
// Zero lets writes (syncs) through; any other value is returned before the real call, so the real
// file is left untouched and nothing is logged.
int writeFault = 0;
int syncFault = 0;
// Checked before the fault codes, so a frozen VFS reports its own I/O error whatever faults are
// set.
bool frozen = false;
bool stalled = false;
std::condition_variable unstalled;
sqlite3_vfs* real = nullptr;
sqlite3_vfs shim;

// SQLite allocates szOsFile bytes for each open file, which is sizeof(File) plus the default VFS's
// own size; vfsOpen puts the real file right after this struct, and base comes first so that
// self() can cast between the two.
struct File {
    sqlite3_file base;
    sqlite3_file* real;
    std::string* name;  // null: not followed (temporary files)
};

// A truncation sets the size, which may also grow it with zero bytes; a write past the end pads
// with zeros first, e.g. content "abc" with "XY" at offset 4 becomes "abc\0XY", six bytes.
void apply(std::string& content, const Op& op) {
    const auto offset = static_cast<std::size_t>(op.offset);
    if (op.truncate) {
        content.resize(offset);
        return;
    }
    if (content.size() < offset + op.data.size()) {
        content.resize(offset + op.data.size());
    }
    content.replace(offset, op.data.size(), op.data);
}

File* self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

// The real file is closed before the followed name is freed; name is null for untracked files, and
// deleting null does nothing.
int fileClose(sqlite3_file* f) {
    const int rc = self(f)->real->pMethods != nullptr ? self(f)->real->pMethods->xClose(self(f)->real) : SQLITE_OK;
    delete self(f)->name;
    return rc;
}
int fileRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    return self(f)->real->pMethods->xRead(self(f)->real, buffer, amount, offset);
}
int fileWrite(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (frozen) return SQLITE_IOERR_WRITE;
        if (writeFault != 0) return writeFault;
        if (self(f)->name != nullptr) {
            // The op is logged before the real write is made and whatever that write returns.
            logs[*self(f)->name].pending.push_back({false, offset, std::string(static_cast<const char*>(buffer),
                                                                               static_cast<std::size_t>(amount))});
        }
    }
    return self(f)->real->pMethods->xWrite(self(f)->real, buffer, amount, offset);
}
int fileTruncate(sqlite3_file* f, sqlite3_int64 size) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (frozen) return SQLITE_IOERR_TRUNCATE;
        if (self(f)->name != nullptr) {
            logs[*self(f)->name].pending.push_back({true, size, {}});
        }
    }
    return self(f)->real->pMethods->xTruncate(self(f)->real, size);
}
int fileSync(sqlite3_file* f, int flags) {
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for releases the mutex while it waits, so the test thread can clear stalled; after a
    // minute the sync goes on even while still stalled.
    unstalled.wait_for(lock, std::chrono::minutes(1), [] { return !stalled; });
    if (frozen) return SQLITE_IOERR_FSYNC;
    if (syncFault != 0) return syncFault;
    // The real sync runs with the mutex held, so writes from other threads wait until it returns.
    const int rc = self(f)->real->pMethods->xSync(self(f)->real, flags);
    // Only a successful sync makes the pending ops durable; after a failed sync they stay pending
    // and a power cut can still drop them.
    if (rc == SQLITE_OK && self(f)->name != nullptr) {
        Log& log = logs[*self(f)->name];
        for (const Op& op : log.pending) apply(log.durable, op);
        log.pending.clear();
    }
    return rc;
}
int fileSize(sqlite3_file* f, sqlite3_int64* size) { return self(f)->real->pMethods->xFileSize(self(f)->real, size); }
int fileLock(sqlite3_file* f, int level) { return self(f)->real->pMethods->xLock(self(f)->real, level); }
int fileUnlock(sqlite3_file* f, int level) { return self(f)->real->pMethods->xUnlock(self(f)->real, level); }
int fileCheckLock(sqlite3_file* f, int* out) { return self(f)->real->pMethods->xCheckReservedLock(self(f)->real, out); }
int fileControl(sqlite3_file* f, int op, void* arg) { return self(f)->real->pMethods->xFileControl(self(f)->real, op, arg); }
int fileSectorSize(sqlite3_file* f) { return self(f)->real->pMethods->xSectorSize(self(f)->real); }
int fileCharacteristics(sqlite3_file* f) { return self(f)->real->pMethods->xDeviceCharacteristics(self(f)->real); }

// Version 1: no shared memory and no mmap, so every page goes through xWrite; WAL then works
// only in exclusive locking mode, as the store uses it.
const sqlite3_io_methods methods = {1, fileClose, fileRead, fileWrite, fileTruncate, fileSync, fileSize, fileLock,
                                    fileUnlock, fileCheckLock, fileControl, fileSectorSize, fileCharacteristics,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

int vfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    File* file = self(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->name = nullptr;
    // pMethods stays null until the real open succeeds, so SQLite does not call xClose on a file
    // that failed to open.
    file->base.pMethods = nullptr;
    const int rc = real->xOpen(real, name, file->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        return rc;
    }
    file->base.pMethods = &methods;
    // Only main database and WAL files are followed; other files pass straight through.
    if (name != nullptr && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0) {
        file->name = new std::string(name);
        std::lock_guard<std::mutex> lock(mutex);
        // The first open of a path since the last reset or restore seeds the durable copy from the
        // disk; a later open keeps the existing log and its pending ops.
        if (logs.count(*file->name) == 0) {
            sqlite3_int64 size = 0;
            file->real->pMethods->xFileSize(file->real, &size);
            std::string content(static_cast<std::size_t>(size), '\0');
            if (size > 0) file->real->pMethods->xRead(file->real, content.data(), static_cast<int>(size), 0);
            logs[*file->name].durable = content;
        }
    }
    return SQLITE_OK;
}
int vfsDelete(sqlite3_vfs*, const char* name, int syncDir) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (frozen) return SQLITE_IOERR_DELETE;
        // Without a log, restore leaves the deleted file alone.
        logs.erase(name);
    }
    return real->xDelete(real, name, syncDir);
}
int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* out) { return real->xAccess(real, name, flags, out); }
int vfsFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return real->xFullPathname(real, name, size, out);
}
int vfsRandomness(sqlite3_vfs*, int size, char* out) { return real->xRandomness(real, size, out); }
int vfsSleep(sqlite3_vfs*, int micro) { return real->xSleep(real, micro); }
int vfsCurrentTime(sqlite3_vfs*, double* out) { return real->xCurrentTime(real, out); }
int vfsLastError(sqlite3_vfs*, int size, char* out) { return real->xGetLastError(real, size, out); }
int vfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return real->xCurrentTimeInt64(real, out); }

}  // namespace

PowerCutVfs& PowerCutVfs::instance() {
    // The VFS is registered once per process, but each call to instance() resets its state, even
    // one made in the middle of a test.
    static PowerCutVfs vfs;
    static std::once_flag once;
    std::call_once(once, [] {
        real = sqlite3_vfs_find(nullptr);
        std::memset(&shim, 0, sizeof shim);
        shim.iVersion = 2;
        shim.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
        shim.mxPathname = real->mxPathname;
        shim.zName = name;
        shim.xOpen = vfsOpen;
        shim.xDelete = vfsDelete;
        shim.xAccess = vfsAccess;
        shim.xFullPathname = vfsFullPathname;
        shim.xRandomness = vfsRandomness;
        shim.xSleep = vfsSleep;
        shim.xCurrentTime = vfsCurrentTime;
        shim.xGetLastError = vfsLastError;
        shim.xCurrentTimeInt64 = vfsCurrentTimeInt64;
        // Registered without becoming the default, so only connections that name it use it.
        sqlite3_vfs_register(&shim, 0);
    });
    vfs.reset();
    return vfs;
}

void PowerCutVfs::failWrites(int code) {
    std::lock_guard<std::mutex> lock(mutex);
    writeFault = code;
}

void PowerCutVfs::failSyncs(int code) {
    std::lock_guard<std::mutex> lock(mutex);
    syncFault = code;
}

void PowerCutVfs::stallSyncs(bool on) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stalled = on;
    }
    // Notified after the lock is released; waiting syncs check stalled again under the mutex.
    unstalled.notify_all();
}

void PowerCutVfs::freeze() {
    std::lock_guard<std::mutex> lock(mutex);
    frozen = true;
}

// Each pending op is kept or dropped on its own draw, in order, on top of the durable copy; keep
// 1.0 replays all of them and 0.0 leaves only the last synced content. Clearing logs afterwards
// makes the next open seed from these rewritten files.
void PowerCutVfs::restore(std::mt19937& random, double keep) {
    std::lock_guard<std::mutex> lock(mutex);
    std::bernoulli_distribution kept(keep);
    for (auto& [path, log] : logs) {
        std::string content = log.durable;
        for (const Op& op : log.pending) {
            if (kept(random)) apply(content, op);
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }
    logs.clear();
    frozen = false;
}

// Also wakes any sync still stalled, so a stall never outlives the test that set it.
void PowerCutVfs::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    logs.clear();
    writeFault = 0;
    syncFault = 0;
    frozen = false;
    stalled = false;
    unstalled.notify_all();
}

}  // namespace vppcmd_test
