// The writer thread of ResultStore: commits what the callers kept in groups, hands the results
// over to the link, keeps the file to its byte bound and rides out the faults of the disk. Before
// start() and after the join its functions run on the main thread.
#include <algorithm>

#include "store/StoreState.h"
#include "wire/LogLocation.h"

namespace orvvpp::store {

namespace {

// While results wait and the link is down (or refuses), how often up() is asked.
constexpr auto linkPoll = std::chrono::milliseconds(200);
// Acknowledged rows wait at most this long for a commit to ride along with.
constexpr auto deleteDelay = std::chrono::seconds(1);
constexpr auto dropWarningEvery = std::chrono::minutes(1);

}  // namespace

bool ResultStore::State::backlog() const {
    const bool roomOut = handed.size() + handedGone.size() < options.window;
    return (file.isOpen() && roomOut && !(again.empty() && waiting.empty())) || !memory.empty();
}

bool ResultStore::State::hasWork() const {
    return woken || closing || !intake.results.empty() || !intake.commands.empty() || !intake.ends.empty() ||
           intake.dropped != 0;
}

std::optional<Clock::time_point> ResultStore::State::nextDue() const {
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
    if (unsynced && file.isOpen()) {
        atMost(lastSync + options.syncEvery);
    }
    if (droppedUnwarned != 0 && lastDropWarning) {
        atMost(*lastDropWarning + dropWarningEvery);  // the count is told even when drops stop
    }
    // Acknowledgements come without a wake-up (ResultStore::done); any that come are for rows
    // handed over before this wait.
    if (!intake.dones.empty()) {
        atMost(intake.firstDone + deleteDelay);
    } else if (!handed.empty()) {
        atMost(Clock::now() + deleteDelay);
    }
    return until;
}

ResultStore::State::Work ResultStore::State::takeIntake() {
    Work work = std::move(intake);
    intake = Work{};
    intake.commandsAsked = work.commandsAsked;
    intakeBytes = 0;
    woken = false;
    busy = true;
    return work;
}

bool ResultStore::State::runHere(std::unique_lock<std::mutex>& lock) {
    // Only the plain case, where nothing waits to be handed over before this work: a backlog
    // (the link away, the window full, a fault) stays with the writer.
    if (!started || busy || closing || !onDisk || toHand != 0 || windowFull) {
        return false;
    }
    Work work = takeIntake();
    lock.unlock();
    cycle(work, false);
    lock.lock();
    return true;
}

void ResultStore::State::run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        // While a caller runs a cycle the writer's fields are the caller's.
        settled.wait(lock, [this] { return !busy; });
        if (closing) {
            break;
        }
        if (!hasWork()) {
            const std::optional<Clock::time_point> until = nextDue();
            writerUntil = until.value_or(Clock::time_point::max());
            auto ready = [this] { return hasWork() || busy; };
            if (until) {
                wake.wait_until(lock, *until, ready);
            } else {
                wake.wait(lock, ready);
            }
            writerUntil = Clock::time_point::min();
            if (busy) {
                continue;  // a caller took the work; what is due is looked at again after it
            }
        }
        if (closing) {
            break;
        }
        Work work = takeIntake();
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
            handedGone.erase(tag);
            continue;  // given up to the bound, or set aside with a corrupt file
        }
        const ResultRow row = it->second;
        handed.erase(it);
        if (how == Done::lost) {
            again.push_back(row);
            continue;
        }
        if (deletes.empty()) {
            firstDelete = work.firstDone;
        }
        deletes.push_back(row);
        resultBytes -= std::min(resultBytes, rowCost(row.size));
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
    if (unsynced && file.isOpen()) {
        unsyncedAsked = std::max(unsyncedAsked, work.commandsAsked);
    }
    // Records hold the main loop and the start of their commands: synced at once, one sync
    // per pass. Results wait for their group.
    syncGroup(final || work.commandsAsked > askedDone);
    if (!unsynced || !file.isOpen()) {
        askedDone = std::max(askedDone, work.commandsAsked);
    }
    for (Kept& kept : work.results) {  // what the disk did not take
        toMemory(std::move(kept.text));
    }
    work.results.clear();
    if (!final && !file.isOpen() && !options.path.empty() && Clock::now() >= nextRetry) {
        tryReopen();
    }
    // Before anything goes out from memory: the next start must not answer those records again.
    keepAside();
    warnDrops(final);
    if (!final) {
        handOver();
    }
    publish();
}

void ResultStore::State::commitToDisk(Work& work) {
    std::vector<std::pair<std::uint64_t, std::string>> incoming;
    for (Kept& kept : work.results) {
        incoming.emplace_back(nextResultId++, std::move(kept.text));
    }
    work.results.clear();
    std::vector<CommandRecord> commands = std::move(work.commands);
    std::vector<ResultRow> gone = std::move(deletes);
    deletes.clear();
    std::size_t next = trim(incoming, commands, gone);
    // One transaction per cycle; a burst larger than a share of the bound goes in parts (the
    // rows that go first, then the new ones), so that the journal stays bounded too.
    const std::uint64_t part = std::max<std::uint64_t>(options.maxBytes / 32, 1);
    std::size_t nextGone = 0;
    auto giveUp = [&](Batch& batch, std::size_t goneFrom, const FileFault& error) {
        for (auto& [id, text] : batch.results) {
            // A commit that failed at its sync may be in the journal all the same: the row is
            // taken out at the reopen, as it goes out from memory now.
            uncertainResults.push_back(id);
            work.results.push_back({std::move(text), 0});
        }
        for (; next < incoming.size(); ++next) {
            work.results.push_back({std::move(incoming[next].second), 0});
        }
        deletes.assign(gone.begin() + static_cast<std::ptrdiff_t>(goneFrom), gone.end());
        enterFault(error);
    };
    for (bool firstPart = true; firstPart || nextGone < gone.size() || next < incoming.size(); firstPart = false) {
        Batch batch;
        const std::size_t goneFrom = nextGone;
        std::uint64_t bytes = 0;
        if (firstPart) {
            batch.commands = std::move(commands);
            batch.endCommands = pendingEnds;
        }
        for (; nextGone < gone.size() && (bytes == 0 || bytes + gone[nextGone].size <= part); ++nextGone) {
            bytes += rowCost(gone[nextGone].size);
            batch.deleteResults.push_back(gone[nextGone].id);
        }
        for (; next < incoming.size() && (bytes == 0 || bytes + incoming[next].second.size() <= part); ++next) {
            bytes += rowCost(incoming[next].second.size());
            batch.results.push_back(std::move(incoming[next]));
        }
        if (auto error = file.commit(batch)) {
            giveUp(batch, goneFrom, *error);
            return;
        }
        for (const CommandRecord& record : batch.commands) {
            commandBytes += rowCost(record.text.size());
            commandSizes[record.id] = rowCost(record.text.size());
        }
        for (std::uint64_t id : batch.endCommands) {
            auto it = commandSizes.find(id);
            if (it != commandSizes.end()) {
                commandBytes -= std::min(commandBytes, it->second);
                commandSizes.erase(it);
            }
        }
        if (firstPart) {
            pendingEnds.clear();
        }
        std::deque<ResultRow>& kept = options.sync == Sync::full ? waiting : unsyncedRows;
        for (const auto& [id, text] : batch.results) {
            kept.push_back({id, text.size()});
            resultBytes += rowCost(text.size());
        }
        unsynced = unsynced || options.sync != Sync::full;
        std::uint64_t used = 0;
        auto error = file.tidy(options.maxBytes / 8, used);
        // How much more than the estimate the rows take in their pages (one row of 2.1 KB
        // fills a 4 KB page alone): the bound counts with it.
        const std::uint64_t estimate = resultBytes + commandBytes;
        if (!error && estimate > options.maxBytes / 8) {
            fill = std::max(1.0, static_cast<double>(used) / static_cast<double>(estimate));
        }
        if (error) {
            batch.results.clear();
            giveUp(batch, nextGone, *error);
            return;
        }
    }
}

std::size_t ResultStore::State::trim(std::vector<std::pair<std::uint64_t, std::string>>& incoming,
                                     const std::vector<CommandRecord>& commands, std::vector<ResultRow>& gone) {
    // The rows' estimate stays under this share; the journal and the b-tree take the rest.
    const std::uint64_t budget = rowRoom(options.maxBytes);
    std::uint64_t coming = 0;
    for (const auto& [id, text] : incoming) {
        coming += rowCost(text.size());
    }
    for (const CommandRecord& record : commands) {
        coming += rowCost(record.text.size());
    }
    std::size_t first = 0;
    while (static_cast<double>(resultBytes + commandBytes + coming) * fill > static_cast<double>(budget)) {
        std::deque<ResultRow>* from = !again.empty() ? &again : !waiting.empty() ? &waiting : nullptr;
        if (from != nullptr) {
            gone.push_back(from->front());
            resultBytes -= std::min(resultBytes, rowCost(from->front().size));
            from->pop_front();
        } else if (!handed.empty()) {
            // Older than any new one: the link may still deliver it, but its copy on disk gives
            // way (its acknowledgement then finds nothing).
            auto oldest = std::min_element(handed.begin(), handed.end(),
                                           [](const auto& a, const auto& b) { return a.first < b.first; });
            gone.push_back(oldest->second);
            resultBytes -= std::min(resultBytes, rowCost(oldest->second.size));
            handedGone.insert(oldest->first);  // still in the link's window until it ends
            handed.erase(oldest);
        } else if (first < incoming.size()) {
            coming -= rowCost(incoming[first].second.size());
            ++first;
        } else {
            break;  // command records and rows in flight: never given up
        }
        ++dropped;
        ++droppedUnwarned;
    }
    return first;
}

void ResultStore::State::syncGroup(bool now) {
    if (!unsynced || !file.isOpen() || (!now && Clock::now() - lastSync < options.syncEvery)) {
        return;
    }
    if (auto error = file.syncJournal()) {
        enterFault(*error);
        return;
    }
    lastSync = Clock::now();
    unsynced = false;
    waiting.insert(waiting.end(), unsyncedRows.begin(), unsyncedRows.end());
    unsyncedRows.clear();
    askedDone = std::max(askedDone, unsyncedAsked);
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
    logger->warn(DEZ_AT("  store: {} results given up to the bound of {} bytes"), droppedUnwarned, options.maxBytes);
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
        if (file.isOpen() && handed.size() + handedGone.size() < options.window && !(again.empty() && waiting.empty())) {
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
                resultBytes -= std::min(resultBytes, rowCost(row.size));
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
    windowFull = handed.size() + handedGone.size() >= options.window;
    settled.notify_all();
}

void ResultStore::State::publish() {
    const std::uint64_t bytes = options.path.empty() ? 0 : file.bytesOnDisk();
    std::lock_guard<std::mutex> lock(mutex);
    // After a caller's cycle the sleeping writer's time may be too late (rows handed over that
    // it did not know of), or work came meanwhile: it looks again. The writer's own cycles skip
    // this, as it is awake.
    if (writerUntil != Clock::time_point::min()) {
        const std::optional<Clock::time_point> due = nextDue();
        if ((due && *due < writerUntil) || hasWork()) {
            woken = true;
            wake.notify_one();
        }
    }
    figures.bytes = bytes;
    figures.results = again.size() + waiting.size() + unsyncedRows.size() + handed.size() + memory.size();
    figures.commands = commandSizes.size();
    figures.errors = errors + file.setAsideCount();
    figures.dropped = dropped;
    toHand = (file.isOpen() ? again.size() + waiting.size() + unsyncedRows.size() : 0) + memory.size();
    commandsDone = std::max(commandsDone, askedDone);
    busy = false;
    settled.notify_all();
}

}  // namespace orvvpp::store
