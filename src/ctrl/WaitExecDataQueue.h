// Analysed commands waiting for their turn; applies hello ack and stop at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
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
    Decision add(std::string text, bool* holdsCommand = nullptr, std::string* rejected = nullptr,
                 std::uint64_t record = 0, bool* recorded = nullptr, data::AnswerDue* answer = nullptr);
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
    Decision applyStop(const data::PeriodicData& stop);
    void removeIf(const std::function<bool(const data::PeriodicData&)>& match);
    // Stores the atomics from _entries; _mutex held.
    void storeSizes();
    // Erases one entry that is not handed out; _mutex held.
    std::list<data::PeriodicData>::iterator dropLocked(std::list<data::PeriodicData>::iterator it);

    std::shared_ptr<spdlog::logger> _logger;
    // A list: an entry handed out or removed leaves the others where they are.
    std::list<data::PeriodicData> _entries;  // guarded by _mutex
    std::size_t _entryBytes = 0;             // guarded by _mutex: messageBytes() of _entries
    std::vector<std::uint64_t> _forgotten;   // guarded by _mutex
    std::vector<ExecuteData> _stopped;       // guarded by _mutex
    std::atomic<std::size_t> _size{0};       // _entries.size(), stored under _mutex
    std::atomic<std::size_t> _bytes{0};      // _entryBytes, stored under _mutex
    std::mutex _mutex;
};

}  // namespace orvvpp::ctrl
