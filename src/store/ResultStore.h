// Results and running commands kept on disk (SQLite) until the broker has them. The writer
// thread owns the file; the other calls come from the main loop, the workers and the MQTT
// layer's thread, and hand their work to it, or, while it is idle, borrow the file for one
// commit of their own (one wake-up of another thread less each way).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace orvvpp::store {

enum class Sync {
    full,    // each commit is synced: survives a power cut
    normal,  // syncs the journal for results in groups (at most every 10 ms), for records at once
};

struct Options {
    std::string path;  // the file; empty: the store is off and nothing is kept
    Sync sync = Sync::full;
    std::uint64_t maxBytes = 64ull * 1024 * 1024;  // the file and its journal together
    // With sync normal: the journal is synced for results at most this often, and results wait
    // for it; a commit of records is synced at once.
    std::chrono::milliseconds syncEvery{10};
    // How long recordCommands waits for its commit before the commands run anyway.
    std::chrono::milliseconds commandWait{10000};
    // How often a store at fault is tried again.
    std::chrono::milliseconds retryInterval{10000};
    // Results handed to the link and not yet acknowledged, at most; the rest wait on disk.
    std::size_t window = 256;
    // For tests only: the name of a registered SQLite VFS to open the file through; empty: the
    // system's default.
    std::string vfs;
};

// The bytes of the rows (results and command records, text and keys) that a store of
// `maxBytes` keeps at most; the journal and the file's own pages take the rest.
inline std::uint64_t rowRoom(std::uint64_t maxBytes) { return maxBytes / 10 * 4; }

// A command taken from the broker, kept from before it starts until its answer is kept.
struct CommandRecord {
    std::uint64_t id = 0;
    std::string text;
};

// How a result handed to the link ended.
enum class Done {
    acknowledged,  // the broker has it: its row goes
    lost,          // not sent after all (the link went away): it is handed over again later
    refused,       // never will be sent (too large, refused by the broker): its row goes
};

// The application's side of the link; implemented above this layer.
class Link {
public:
    virtual ~Link() = default;
    // Any thread: whether results may be handed over now.
    virtual bool up() = 0;
    // The thread that runs the store's cycle (the writer, or a worker in keepResult while the
    // writer is idle): hands one result over. `tag` comes back through
    // ResultStore::done; 0 means untracked (the store is at fault or off). False: not taken, try
    // again later.
    virtual bool send(const std::string& text, std::uint64_t tag) = 0;
};

struct Figures {
    std::uint64_t bytes = 0;     // the file and its journal, on disk
    std::uint64_t results = 0;   // kept results not yet acknowledged
    std::uint64_t commands = 0;  // records of commands not yet answered
    std::uint64_t errors = 0;    // faults of the disk met since the start
    std::uint64_t dropped = 0;   // results given up to max_bytes since the start
};

// Owned by the application; every public call may come from any thread unless it says so.
class ResultStore {
public:
    ResultStore(Options options, Link& link, std::shared_ptr<spdlog::logger> logger);
    ~ResultStore();  // stops the writer when close() was not called
    ResultStore(const ResultStore&) = delete;
    ResultStore& operator=(const ResultStore&) = delete;

    // Main thread, at the start, before the intake opens. Opens the file; on any fault (in use by
    // another daemon, unreadable, corrupt, foreign, newer) it says so once and runs on memory.
    // Returns the records of commands that the last run left unanswered, oldest first; each
    // record stays until keepResult names it.
    std::vector<CommandRecord> open();
    // Main thread: starts the writer thread, which hands the kept results over, oldest first,
    // once the link is up, before any result kept later.
    void start();

    // Main thread: a fresh id for a command record; never 0.
    std::uint64_t newRecordId();
    // Main thread, once per pass, before those commands start: one transaction, made by the
    // writer. Returns when they are on disk, after commandWait with a warning, or at once when the
    // store is off or at fault (the commands run anyway); calls `whileWaiting` about every half
    // second meanwhile (the watchdog).
    void recordCommands(std::vector<CommandRecord> records, const std::function<void()>& whileWaiting = {});
    // Main thread: records of commands that end without an answer (a stop removed them).
    void forgetCommands(std::vector<std::uint64_t> ids);
    // A result to publish; it ends command record `record` (0: none) in the same transaction.
    // Results are committed in groups and handed over in the order of these calls. A worker may
    // run the commit itself while the writer is idle; a thread marked by neverWaitHere never does.
    void keepResult(std::string text, std::uint64_t record = 0);
    // Marks the calling thread (the main loop, the MQTT layer's network thread) as one that must
    // never wait on the disk: its results always go to the writer.
    static void neverWaitHere();
    // The MQTT layer's thread: how the result handed over with `tag` ended.
    void done(std::uint64_t tag, Done how);
    // Wakes the writer, for example when the link came back.
    void wake();

    // Main thread, at a stop: commits what was kept and hands over what the link takes until
    // `deadline`; hands over nothing after it returns.
    void stopSending(std::chrono::steady_clock::time_point deadline);
    // Main thread, after the link has closed: applies the acknowledgements that came meanwhile,
    // logs how many results stay for the next start, stops the writer and closes the file.
    void close();

    Figures figures() const;
    // Empty while the store is on disk or off; otherwise what STATUS shows, for example
    // "store: disk full, results kept in memory".
    std::string fault() const;

private:
    struct State;
    std::unique_ptr<State> _state;
};

}  // namespace orvvpp::store
