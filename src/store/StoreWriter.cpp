// The writer thread of ResultStore: commits what the callers kept in groups, hands the results
// over to the link, keeps the file to its byte bound and rides out the faults of the disk. Before
// start() and after the join its functions run on the main thread.
#include <algorithm>
#include <unordered_set>

#include "store/StoreState.h"
#include "wire/LogLocation.h"

namespace orvvpp::store {

namespace {

// What a row takes on disk beyond its text, roughly: its key, its cell and the page's slack.
constexpr std::uint64_t rowOverhead = 40;
// While results wait and the link is down (or refuses), how often up() is asked.
constexpr auto linkPoll = std::chrono::milliseconds(200);
// Acknowledged rows wait at most this long for a commit to ride along with.
constexpr auto deleteDelay = std::chrono::seconds(1);
constexpr auto dropWarningEvery = std::chrono::minutes(1);

std::uint64_t cost(std::uint64_t size) { return size + rowOverhead; }

std::string describe(FaultKind kind, const std::string& path) {
    switch (kind) {
        case FaultKind::full: return "store: disk full, results kept in memory";
        case FaultKind::io: return "store: I/O error, results kept in memory";
        case FaultKind::readOnly: return "store: read-only, results kept in memory";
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
    const std::unordered_set<std::uint64_t> acknowledged(deletes.begin(), deletes.end());
    again.clear();
    waiting.clear();
    resultBytes = 0;
    for (const ResultRow& row : rows) {
        nextResultId = std::max(nextResultId, row.id + 1);
        if (acknowledged.count(row.id) != 0) {
            continue;
        }
        resultBytes += cost(row.size);
        if (handed.count(row.id) == 0) {
            waiting.push_back(row);
        }
    }
    commandSizes.clear();
    commandBytes = 0;
    std::uint64_t next = nextRecordId.load();
    for (const CommandRecord& record : commands) {
        commandSizes[record.id] = cost(record.text.size());
        commandBytes += cost(record.text.size());
        next = std::max(next, record.id + 1);
    }
    nextRecordId = next;  // only the main thread draws ids, and not while the file opens
    if (records != nullptr) {
        *records = std::move(commands);
    }
    return std::nullopt;
}

void ResultStore::State::enterFault(const FileFault& error) {
    corruptMet = corruptMet || error.kind == FaultKind::corrupt;
    file.close(false);
    nextRetry = Clock::now() + options.retryInterval;
    const std::string text = describe(error.kind, options.path);
    std::lock_guard<std::mutex> lock(mutex);
    if (fault != text) {
        ++errors;
        figures.errors = errors;
        logger->error(DEZ_AT("{} ({})"), text, error.detail);
    }
    fault = text;
    onDisk = false;
    settled.notify_all();
}

void ResultStore::State::tryReopen() {
    nextRetry = Clock::now() + options.retryInterval;
    auto error = file.open(corruptMet);
    if (!error) {
        error = loadIndex(nullptr);
    }
    if (error) {
        enterFault(*error);
        return;
    }
    corruptMet = false;
    logger->info(DEZ_AT("store: back on disk: {}"), options.path);
    std::lock_guard<std::mutex> lock(mutex);
    fault.clear();
    onDisk = true;
}

bool ResultStore::State::backlog() const {
    return (file.isOpen() && handed.size() < options.window && !(again.empty() && waiting.empty())) || !memory.empty();
}

void ResultStore::State::run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        auto hasWork = [this] {
            return woken || closing || !intake.results.empty() || !intake.commands.empty() || !intake.ends.empty() ||
                   !intake.dones.empty() || intake.dropped != 0;
        };
        if (!hasWork()) {
            std::optional<Clock::time_point> until;
            auto atMost = [&until](Clock::time_point t) { until = until ? std::min(*until, t) : t; };
            if (backlog() && !sendingStopped) {
                atMost(Clock::now() + linkPoll);
            }
            if (!file.isOpen() && !options.path.empty()) {
                atMost(nextRetry);
            }
            if (!deletes.empty()) {
                atMost(firstDelete + deleteDelay);
            }
            if (until) {
                wake.wait_until(lock, *until, hasWork);
            } else {
                wake.wait(lock, hasWork);
            }
        }
        if (closing) {
            break;
        }
        Work work = std::move(intake);
        intake = Work{};
        intake.commandsAsked = work.commandsAsked;
        intakeBytes = 0;
        woken = false;
        busy = true;
        lock.unlock();
        cycle(work, false);
        lock.lock();
    }
    lock.unlock();
    finish();
}

void ResultStore::State::cycle(Work& work, bool final) {
    for (const auto& [tag, how] : work.dones) {
        auto it = handed.find(tag);
        if (it == handed.end()) {
            continue;  // given up to the bound, or set aside with a corrupt file
        }
        const ResultRow row = it->second;
        handed.erase(it);
        if (how == Done::lost) {
            again.push_back(row);
            continue;
        }
        if (deletes.empty()) {
            firstDelete = Clock::now();
        }
        deletes.push_back(row.id);
        resultBytes -= std::min(resultBytes, cost(row.size));
    }
    if (options.path.empty()) {
        work.ends.clear();
    }
    pendingEnds.insert(pendingEnds.end(), work.ends.begin(), work.ends.end());
    for (const Kept& kept : work.results) {
        if (kept.record != 0 && !options.path.empty()) {
            pendingEnds.push_back(kept.record);
        }
    }
    dropped += work.dropped;
    droppedUnwarned += work.dropped;

    const bool commitNow = final || !work.results.empty() || !work.commands.empty() || !pendingEnds.empty() ||
                           deletes.size() >= std::max<std::size_t>(1, options.window / 2) ||
                           (!deletes.empty() && Clock::now() - firstDelete >= deleteDelay);
    if (file.isOpen() && commitNow) {
        commitToDisk(work);
    }
    for (Kept& kept : work.results) {  // what the disk did not take
        toMemory(std::move(kept.text));
    }
    work.results.clear();
    if (!final && !file.isOpen() && !options.path.empty() && Clock::now() >= nextRetry) {
        tryReopen();
    }
    warnDrops(final);
    if (!final) {
        handOver();
    }
    publish(work);
}

void ResultStore::State::commitToDisk(Work& work) {
    Batch batch;
    batch.commands = std::move(work.commands);
    batch.endCommands = pendingEnds;
    batch.deleteResults = deletes;
    for (Kept& kept : work.results) {
        batch.results.emplace_back(nextResultId++, std::move(kept.text));
    }
    work.results.clear();
    std::size_t first = 0;
    trim(batch, first);
    // One transaction per cycle; a burst larger than a share of the bound goes in parts, so that
    // the journal stays bounded too.
    const std::uint64_t part = std::max<std::uint64_t>(options.maxBytes / 16, 1);
    std::vector<std::pair<std::uint64_t, std::string>> rest(std::make_move_iterator(batch.results.begin() + first),
                                                            std::make_move_iterator(batch.results.end()));
    batch.results.clear();
    std::size_t next = 0;
    bool firstPart = true;
    while (firstPart || next < rest.size()) {
        std::uint64_t bytes = 0;
        while (next < rest.size() && (batch.results.empty() || bytes + rest[next].second.size() <= part)) {
            bytes += rest[next].second.size();
            batch.results.push_back(std::move(rest[next++]));
        }
        if (auto error = file.commit(batch)) {
            for (auto& [id, text] : batch.results) {
                work.results.push_back({std::move(text), 0});
            }
            for (; next < rest.size(); ++next) {
                work.results.push_back({std::move(rest[next].second), 0});
            }
            enterFault(*error);
            return;
        }
        for (const CommandRecord& record : batch.commands) {
            commandBytes += cost(record.text.size());
            commandSizes[record.id] = cost(record.text.size());
        }
        for (const auto& [id, text] : batch.results) {
            waiting.push_back({id, text.size()});
            resultBytes += cost(text.size());
        }
        if (firstPart) {
            for (std::uint64_t id : pendingEnds) {
                auto it = commandSizes.find(id);
                if (it != commandSizes.end()) {
                    commandBytes -= std::min(commandBytes, it->second);
                    commandSizes.erase(it);
                }
            }
            pendingEnds.clear();
            deletes.clear();
        }
        firstPart = false;
        batch = Batch{};
        if (auto error = file.tidy(options.maxBytes / 4, options.maxBytes / 8)) {
            enterFault(*error);
            for (; next < rest.size(); ++next) {
                work.results.push_back({std::move(rest[next].second), 0});
            }
            return;
        }
    }
}

void ResultStore::State::trim(Batch& batch, std::size_t& first) {
    // The rows' estimate stays under this share; the journal and the b-tree take the rest.
    const std::uint64_t budget = options.maxBytes / 10 * 4;
    std::uint64_t incoming = 0;
    for (const auto& [id, text] : batch.results) {
        incoming += cost(text.size());
    }
    for (const CommandRecord& record : batch.commands) {
        incoming += cost(record.text.size());
    }
    while (resultBytes + commandBytes + incoming > budget) {
        std::deque<ResultRow>* from = !again.empty() ? &again : !waiting.empty() ? &waiting : nullptr;
        if (from != nullptr) {
            const ResultRow row = from->front();
            from->pop_front();
            batch.deleteResults.push_back(row.id);
            resultBytes -= std::min(resultBytes, cost(row.size));
        } else if (first < batch.results.size()) {
            incoming -= cost(batch.results[first].second.size());
            ++first;
        } else {
            break;  // command records and rows in flight: never given up
        }
        ++dropped;
        ++droppedUnwarned;
    }
}

void ResultStore::State::toMemory(std::string text) {
    memoryBytes += text.size();
    memory.push_back(std::move(text));
    while (memoryBytes > options.maxBytes && memory.size() > 1) {
        memoryBytes -= memory.front().size();
        memory.pop_front();
        ++dropped;
        ++droppedUnwarned;
    }
}

void ResultStore::State::warnDrops(bool force) {
    const auto now = Clock::now();
    if (droppedUnwarned == 0 || (!force && lastDropWarning && now - *lastDropWarning < dropWarningEvery)) {
        return;
    }
    logger->warn(DEZ_AT("store: {} results given up to the bound of {} bytes"), droppedUnwarned, options.maxBytes);
    droppedUnwarned = 0;
    lastDropWarning = now;
}

void ResultStore::State::handOver() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (sendingStopped) {
            return;
        }
        handing = true;
    }
    while (!sendingStopped && link.up()) {
        if (file.isOpen() && handed.size() < options.window && !(again.empty() && waiting.empty())) {
            std::deque<ResultRow>& from = again.empty() ? waiting : again;
            const ResultRow row = from.front();
            from.pop_front();
            std::string text;
            bool found = false;
            if (auto error = file.read(row.id, text, found)) {
                from.push_front(row);
                enterFault(*error);
                continue;
            }
            if (!found) {
                resultBytes -= std::min(resultBytes, cost(row.size));
                continue;
            }
            if (!link.send(text, row.id)) {
                from.push_front(row);
                break;
            }
            handed.emplace(row.id, row);
        } else if (!memory.empty()) {
            if (!link.send(memory.front(), 0)) {
                break;
            }
            memoryBytes -= memory.front().size();
            memory.pop_front();
        } else {
            break;
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    handing = false;
    settled.notify_all();
}

void ResultStore::State::publish(const Work& work) {
    const std::uint64_t bytes = options.path.empty() ? 0 : file.bytesOnDisk();
    std::lock_guard<std::mutex> lock(mutex);
    figures.bytes = bytes;
    figures.results = again.size() + waiting.size() + handed.size() + memory.size();
    figures.commands = commandSizes.size();
    figures.errors = errors;
    figures.dropped = dropped;
    toHand = (file.isOpen() ? again.size() + waiting.size() : 0) + memory.size();
    commandsDone = std::max(commandsDone, work.commandsAsked);
    busy = false;
    settled.notify_all();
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
        logger->warn(DEZ_AT("store: {} results held in memory are lost at the stop"), memory.size());
    }
    if (file.isOpen()) {
        const std::size_t kept = again.size() + waiting.size() + handed.size();
        if (kept > 0) {
            logger->info(DEZ_AT("store: {} results kept for the next start"), kept);
        }
        file.close(true);
    }
    std::lock_guard<std::mutex> lock(mutex);
    onDisk = false;
    settled.notify_all();
}

}  // namespace orvvpp::store
