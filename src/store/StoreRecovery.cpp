// ResultStore's faults of the disk and its file's comings and goings: the index read at open,
// a fault taken, a retry, the close. The writer thread runs them; open() and a close without a
// writer run them on the main thread.
#include <algorithm>
#include <unordered_set>

#include "store/StoreState.h"
#include "wire/LogLocation.h"

namespace orvvpp::store {

namespace {

std::string describe(FaultKind kind, const std::string& path) {
    switch (kind) {
        case FaultKind::full: return "store: disk full, results kept in memory";
        case FaultKind::io: return "store: I/O error, results kept in memory";
        case FaultKind::readOnly: return "store: read-only, results kept in memory";
        case FaultKind::denied: return "store: " + path + ": permission denied, results kept in memory";
        case FaultKind::inUse: return "store: " + path + " is in use by another daemon, results kept in memory";
        case FaultKind::newer: return "store: " + path + " was written by a newer version, results kept in memory";
        case FaultKind::corrupt: return "store: " + path + " is corrupt, results kept in memory";
        case FaultKind::other: break;
    }
    return "store: cannot use " + path + ", results kept in memory";
}

}  // namespace

std::optional<FileFault> ResultStore::State::loadIndex(std::vector<CommandRecord>* records) {
    std::vector<ResultRow> rows;
    std::vector<CommandRecord> commands;
    if (auto error = file.results(rows)) {
        return error;
    }
    if (auto error = file.commands(commands)) {
        return error;
    }
    // Rows handed over or acknowledged meanwhile (across a fault) are not waiting.
    std::unordered_set<std::uint64_t> acknowledged;
    for (const ResultRow& row : deletes) {
        acknowledged.insert(row.id);
    }
    again.clear();
    waiting.clear();
    resultBytes = 0;
    for (const ResultRow& row : rows) {
        nextResultId = std::max(nextResultId, row.id + 1);
        if (acknowledged.count(row.id) != 0) {
            continue;
        }
        resultBytes += rowCost(row.size);
        if (handed.count(row.id) == 0) {
            waiting.push_back(row);
        }
    }
    unsyncedRows.clear();
    commandSizes.clear();
    commandBytes = 0;
    std::uint64_t next = 1;
    for (const CommandRecord& record : commands) {
        commandSizes[record.id] = rowCost(record.text.size());
        commandBytes += rowCost(record.text.size());
        next = std::max(next, record.id + 1);
    }
    raiseRecordId(next);
    if (records != nullptr) {
        *records = std::move(commands);
    }
    return std::nullopt;
}

void ResultStore::State::raiseRecordId(std::uint64_t next) {
    // The main thread may draw an id meanwhile (at a reopen): never lower, never one drawn.
    std::uint64_t now = nextRecordId.load();
    while (now < next && !nextRecordId.compare_exchange_weak(now, next)) {
    }
}

std::optional<FileFault> ResultStore::State::reconcile() {
    std::vector<std::uint64_t> ends;
    std::vector<std::uint64_t> results;
    if (auto error = side.read(ends, results)) {
        return FileFault{FaultKind::io, *error};
    }
    Batch batch;
    batch.endCommands = pendingEnds;
    batch.endCommands.insert(batch.endCommands.end(), ends.begin(), ends.end());
    batch.deleteResults = uncertainResults;
    batch.deleteResults.insert(batch.deleteResults.end(), results.begin(), results.end());
    if (!batch.empty()) {
        if (auto error = file.commit(batch)) {
            return error;
        }
        if (options.sync != Sync::full) {
            if (auto error = file.syncJournal()) {
                return error;
            }
        }
        logger->info(DEZ_AT("  store: {} : {} answered commands and {} results sent while it was away taken out"),
                     options.path, batch.endCommands.size(), batch.deleteResults.size());
    }
    // Only once the file has them for good: the list may otherwise name ids that new rows take.
    if (auto error = side.clear()) {
        return FileFault{FaultKind::io, *error};
    }
    pendingEnds.clear();
    uncertainResults.clear();
    sideEnds.clear();
    sideResults.clear();
    side.reserve();
    return std::nullopt;
}

void ResultStore::State::keepAside() {
    if (options.path.empty() || file.isOpen()) {
        return;
    }
    std::vector<std::uint64_t> ends;
    std::vector<std::uint64_t> results;
    for (std::uint64_t id : pendingEnds) {
        if (sideEnds.insert(id).second) ends.push_back(id);
    }
    for (std::uint64_t id : uncertainResults) {
        if (sideResults.insert(id).second) results.push_back(id);
    }
    for (const ResultRow& row : deletes) {
        if (sideResults.insert(row.id).second) results.push_back(row.id);
    }
    auto error = side.add(ends, results);
    if (!error) {
        sideFailed = false;
        return;
    }
    for (std::uint64_t id : ends) sideEnds.erase(id);
    for (std::uint64_t id : results) sideResults.erase(id);
    if (!sideFailed) {
        // The answers still go out: a restart before the file is back may then repeat or
        // contradict them. A warning: the fault itself already has its error line.
        logger->warn(DEZ_AT("  store: {}; answers given until the store is back may be repeated after a restart"),
                      *error);
        logger->flush();
    }
    sideFailed = true;
}

void ResultStore::State::enterFault(const FileFault& error) {
    corruptMet = corruptMet || error.kind == FaultKind::corrupt;
    file.close(false);
    nextRetry = Clock::now() + options.retryInterval;
    const std::string text = describe(error.kind, options.path);
    std::lock_guard<std::mutex> lock(mutex);
    if (fault != text) {
        ++errors;
        figures.errors = errors + file.setAsideCount();
        logger->error(DEZ_AT("  {} ({})"), text, error.detail);
        // The writer may be idle for long after a change of state: the line must not wait in
        // the buffer for the next result's flush.
        logger->flush();
    }
    fault = text;
    onDisk = false;
    settled.notify_all();
}

void ResultStore::State::tryReopen() {
    nextRetry = Clock::now() + options.retryInterval;
    auto error = file.open(corruptMet);
    if (!error) {
        error = reconcile();
    }
    if (!error) {
        error = loadIndex(nullptr);
    }
    if (error) {
        enterFault(*error);
        return;
    }
    corruptMet = false;
    logger->info(DEZ_AT("  store: back on disk: {}"), options.path);
    logger->flush();
    std::lock_guard<std::mutex> lock(mutex);
    fault.clear();
    onDisk = true;
}

void ResultStore::State::finish() {
    Work work;
    {
        std::lock_guard<std::mutex> lock(mutex);
        work = std::move(intake);
        intake = Work{};
        intakeBytes = 0;
    }
    cycle(work, true);
    if (!memory.empty()) {
        logger->warn(DEZ_AT("  store: {} results held in memory are lost at the stop"), memory.size());
    }
    if (file.isOpen()) {
        const std::size_t kept = again.size() + waiting.size() + handed.size();
        if (kept > 0) {
            logger->info(DEZ_AT("  store: {} results kept for the next start"), kept);
        }
        file.close(true);
    }
    std::lock_guard<std::mutex> lock(mutex);
    onDisk = false;
    settled.notify_all();
}

}  // namespace orvvpp::store
