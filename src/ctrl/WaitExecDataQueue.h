// Analysed commands waiting for their turn; applies hello ack and stop at once. Main thread;
// size() and bytes() from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "ctrl/ExecuteData.h"
#include "data/PeriodicData.h"

namespace orvvpp::ctrl {

// Owned by dez_cmd and changed by the main thread only; _entries is still guarded by _mutex.
// size() may be read by any thread.
class WaitExecDataQueue {
public:
    WaitExecDataQueue() = default;
    virtual ~WaitExecDataQueue() = default;

    // What add did with a text.
    enum class Decision {
        stored,           // a command, kept until it is due
        helloAckApplied,  // a hello ack: the waiting hellos are gone
        bareStop,         // a stop without a number: every entry is gone
        stopByNumber,     // the entries of the stop's number are gone
        stopAll,          // a stop with target "all": every entry is gone
        rejected,         // nothing to keep or apply
    };

    void init();
    // `holdsCommand`, when given, tells whether the text is a command; `rejected`, when given,
    // gets the text of a rejected command back, to be answered.
    // `record`, when not 0, is the store's id for the text: a one-shot command kept to wait
    // carries it, and `recorded` then says true.
    // `answer`, when given, is the text's duty to be answered: a kept command takes it, a text
    // that gets no reply by rule ends it, and a rejected command leaves it to the caller.
    // `rejectedCommand`, when given, gets the command of a rejected text, for its failure reply.
    Decision add(std::string text, bool* holdsCommand = nullptr, std::string* rejected = nullptr,
                 std::uint64_t record = 0, bool* recorded = nullptr, data::AnswerDue* answer = nullptr,
                 wire::CommandElement* rejectedCommand = nullptr);
    // The entries that a stop removed before their first run, since the last call: each still
    // owes its answer.
    std::vector<ExecuteData> takeStopped();
    // The records of the one-shot entries removed without being handed out (a stop) since the
    // last call.
    std::vector<std::uint64_t> takeForgottenRecords();
    // Lock-free, for the receive callback's bounds on waiting commands.
    std::size_t size() const;
    // Bytes of the texts of the entries (lock-free).
    std::size_t bytes() const;
    // Entries that run once and have not started.
    std::size_t oneShotCount();
    // Entries that repeat every so many seconds.
    std::size_t periodicCount();
    // Removes the entries that never ran (the one-shot ones, and the periodic ones before
    // their first run) and hands them out, oldest first (at a stop, to answer them).
    std::vector<ExecuteData> takeUnstarted();
    // Whether any entry waits, and whether one of them is due now.
    struct Pending {
        bool waiting = false;
        bool due = false;
    };
    Pending pending();
    // Hands out up to `bound` due entries; a periodic one only when its previous run has
    // ended, and then with the mark of the new run.
    int32_t getExecuteData(std::vector<ExecuteData>& list, int32_t bound);
    void addPeriodicData(data::PeriodicData entry);
    void clearAllPeriodicData();
    void removeByNumber(int32_t number);
    void removeByCommandKind(int32_t kind);

private:
    // An entry and where it is indexed. `seq` is its place in arrival order, kept for good.
    struct Slot {
        Slot(data::PeriodicData entry, std::uint64_t place) : data(std::move(entry)), seq(place) {}
        data::PeriodicData data;
        std::uint64_t seq;
        enum class In { none, ready, timed } in = In::none;
        std::time_t due = 0;  // its key in _timed
    };
    using Entries = std::list<Slot>;
    // (due time, seq) in _timed; (0, seq) in _ready, so both hand nodes to each other.
    using Index = std::map<std::pair<std::time_t, std::uint64_t>, Entries::iterator>;

    Decision applyStop(const data::PeriodicData& stop);
    void removeIf(const std::function<bool(const data::PeriodicData&)>& match);
    // Stores the atomics from _entries; _mutex held.
    void storeSizes();
    // Moves the periodic entries that have come due into _ready; _mutex held.
    void promoteDue();
    // Moves a _ready entry to _timed at its due time; returns the next _ready entry; _mutex held.
    Index::iterator park(Index::iterator ready);
    // Takes an entry out of its index and the counts; _mutex held.
    void unindex(Slot& slot);
    // Erases one entry that is not handed out; _mutex held.
    Entries::iterator dropLocked(Entries::iterator it);

    std::shared_ptr<spdlog::logger> _logger;
    // Arrival order, for the stops; an entry handed out or removed leaves the others where they are.
    Entries _entries;                        // guarded by _mutex
    // The entries due: every one-shot, and the periodic ones found due, by arrival order; a
    // wake then looks at the first entries only, not at every one waiting.
    Index _ready;                            // guarded by _mutex
    // The periodic entries not yet found due, earliest due time first.
    Index _timed;                            // guarded by _mutex
    std::uint64_t _nextSeq = 0;              // guarded by _mutex
    std::size_t _oneShots = 0;               // guarded by _mutex: entries with isOneShot()
    std::size_t _periodic = 0;               // guarded by _mutex: entries with a period above 0
    std::size_t _entryBytes = 0;             // guarded by _mutex: messageBytes() of _entries
    std::vector<std::uint64_t> _forgotten;   // guarded by _mutex
    std::vector<ExecuteData> _stopped;       // guarded by _mutex
    std::atomic<std::size_t> _size{0};       // _entries.size(), stored under _mutex
    std::atomic<std::size_t> _bytes{0};      // _entryBytes, stored under _mutex
    std::mutex _mutex;
};

}  // namespace orvvpp::ctrl
