// The inside of ResultStore. The fields under "guarded" are shared by every caller's thread and
// the writer thread under `mutex`; the writer's own fields belong to the main thread until
// start(), after it to whichever thread runs a cycle (the writer, or a caller in runHere: `busy`
// under `mutex` passes them on), and to the main thread again after the join.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/ResultStore.h"
#include "store/SideList.h"
#include "store/StoreFile.h"

namespace orvvpp::store {

using Clock = std::chrono::steady_clock;

// What a row takes on disk beyond its text, roughly: its key, its cell and the page's slack.
inline std::uint64_t rowCost(std::uint64_t size) { return size + 40; }

// The journal between checkpoints: a share of the bound, and small enough that a checkpoint
// (one more sync, of the file) stays cheap and the journal's blocks are soon reused.
inline std::uint64_t journalLimit(std::uint64_t maxBytes) {
    return std::min<std::uint64_t>(maxBytes / 8, 1024 * 1024);
}

struct ResultStore::State {
    State(Options opts, Link& l, std::shared_ptr<spdlog::logger> log)
        : options(std::move(opts)), link(l), logger(std::move(log)),
          file(options.path, options.vfs, options.sync == Sync::full, journalLimit(options.maxBytes), logger),
          side(options.path) {}

    struct Kept {
        std::string text;
        std::uint64_t record = 0;
    };
    // What came from the callers since the writer last looked.
    struct Work {
        std::deque<Kept> results;
        std::vector<CommandRecord> commands;
        std::vector<std::uint64_t> ends;
        std::vector<std::pair<std::uint64_t, Done>> dones;
        Clock::time_point firstDone;  // when the first of `dones` came
        std::uint64_t commandsAsked = 0;
        std::uint64_t dropped = 0;
    };

    const Options options;
    Link& link;
    const std::shared_ptr<spdlog::logger> logger;

    // guarded
    std::mutex mutex;
    std::condition_variable wake;     // the writer waits on it
    std::condition_variable settled;  // recordCommands and stopSending wait on it
    Work intake;
    std::uint64_t intakeBytes = 0;
    bool woken = false;
    bool started = false;
    bool closing = false;
    bool busy = false;     // a cycle runs, the writer's or a caller's, on what it took
    // When the sleeping writer looks again by itself; min() while it is awake.
    Clock::time_point writerUntil = Clock::time_point::min();
    bool handing = false;  // a cycle is in handOver
    bool windowFull = false;  // results wait for acknowledgements to free the window
    std::uint64_t commandsDone = 0;
    std::size_t toHand = 0;
    bool onDisk = false;
    std::string fault;
    Figures figures;

    std::atomic<bool> sendingStopped{false};
    std::atomic<std::uint64_t> nextRecordId{1};
    std::thread writer;

    // the writer's own
    StoreFile file;
    std::deque<ResultRow> again;    // lost on the way: handed over before the waiting ones
    std::deque<ResultRow> waiting;  // on disk, not yet handed over, oldest first
    // With sync normal: committed, not yet synced; they join `waiting` at the next sync.
    std::deque<ResultRow> unsyncedRows;
    bool unsynced = false;             // a commit since the last sync of the journal
    Clock::time_point lastSync;
    std::uint64_t unsyncedAsked = 0;   // recordCommands' tickets committed, not yet synced
    std::uint64_t askedDone = 0;       // recordCommands' tickets on the disk, or never to be
    // Ids that the file may hold though they must not count: results whose commit failed and
    // which went out from memory, records ended while the file was away, rows acknowledged
    // meanwhile. Kept in the side list while the file cannot take them.
    SideList side;
    std::vector<std::uint64_t> uncertainResults;
    std::unordered_set<std::uint64_t> sideEnds;
    std::unordered_set<std::uint64_t> sideResults;
    bool sideFailed = false;
    std::unordered_map<std::uint64_t, ResultRow> handed;
    std::unordered_set<std::uint64_t> handedGone;  // handed, then given up to the bound
    std::deque<std::string> memory;  // not on disk (off, at fault): handed over untracked
    std::uint64_t memoryBytes = 0;
    std::vector<ResultRow> deletes;  // acknowledged rows (and rows given up), for the next commit
    Clock::time_point firstDelete;
    std::vector<std::uint64_t> pendingEnds;  // command records to delete at the next commit
    std::unordered_map<std::uint64_t, std::uint64_t> commandSizes;
    std::uint64_t resultBytes = 0;  // estimated room of the result rows on disk
    std::uint64_t commandBytes = 0;
    double fill = 1.0;  // bytes of pages in use per estimated byte, as last measured
    std::uint64_t nextResultId = 1;
    bool corruptMet = false;
    Clock::time_point nextRetry;
    std::uint64_t errors = 0;
    std::uint64_t dropped = 0;
    std::uint64_t droppedUnwarned = 0;
    std::optional<Clock::time_point> lastDropWarning;

    // StoreWriter.cpp
    std::optional<FileFault> loadIndex(std::vector<CommandRecord>* records);
    void enterFault(const FileFault& fault);
    // At an open or a reopen, before the index is read: the ids of the side list and of the
    // pending ends leave the file in one commit, on the disk before the list is cleared.
    std::optional<FileFault> reconcile();
    // While the file is away: what must not count at the next open goes to the side list.
    void keepAside();
    // With sync normal: syncs the journal when due (or `now`), and lets what it covers go on.
    void syncGroup(bool now);
    void raiseRecordId(std::uint64_t next);
    void run();
    bool hasWork() const;  // call with mutex held
    // What the writer waits for at the latest; call with mutex held by the owner of the cycle.
    std::optional<Clock::time_point> nextDue() const;
    Work takeIntake();  // call with mutex held
    // Runs the cycle on the caller's thread when the writer is idle and nothing waits to be
    // handed over: the commit is then not a hand-off to the writer and back. Call with mutex
    // held (through `lock`); false: the writer takes the work.
    bool runHere(std::unique_lock<std::mutex>& lock);
    void cycle(Work& work, bool final);
    void commitToDisk(Work& work);
    // Gives the oldest rows up (into `gone`) until the new ones fit; returns the first of
    // `incoming` that is kept.
    std::size_t trim(std::vector<std::pair<std::uint64_t, std::string>>& incoming,
                     const std::vector<CommandRecord>& commands, std::vector<ResultRow>& gone);
    void toMemory(std::string text);
    void handOver();
    void tryReopen();
    void publish();
    void finish();
    void warnDrops(bool force);
    bool backlog() const;
};

}  // namespace orvvpp::store
