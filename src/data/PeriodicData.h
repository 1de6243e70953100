// The record built from one server message: whether, when and how often it runs. Main thread
// (the wait queue's); the flag of a run is shared with the worker that runs it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include <picojson.h>
#include <spdlog/spdlog.h>

#include "data/AnswerDue.h"
#include "data/RunMark.h"
#include "wire/CommandElement.h"

namespace orvvpp::data {

// Built by the wait queue from every received message; the queue moves it in and out, so
// taking one entry never copies the others. Copyable too; a copy shares the logger handle
// and the running flag of its runs. Nothing derives from it.
class PeriodicData {
public:
    // Current time in seconds; time() in production, replaceable by tests.
    using TimeSource = std::time_t (*)();
    // Replaces the clock of every record; nullptr restores time().
    static void setTimeSource(TimeSource source);

    explicit PeriodicData(std::string message);
    PeriodicData(const PeriodicData&) = default;
    PeriodicData(PeriodicData&&) noexcept = default;
    PeriodicData& operator=(const PeriodicData&) = delete;
    PeriodicData& operator=(PeriodicData&&) = delete;
    // An answer still owed goes to its fallback with the text.
    ~PeriodicData();

    void analizeMessage();

    std::string getMessage() const;
    // Hands the text over, for an entry that is erased at the same time.
    std::string takeMessage();
    // Bytes of the text as received, kept when the text is taken.
    std::size_t messageBytes() const { return _messageBytes; }
    // The parsed message of a one-shot entry, handed over once so that the worker need not
    // parse the text again; null for periodic entries (each run takes a tree apart) and once
    // taken from this entry. Only the wait queue's own copy hands it out, once: the entry is
    // erased at the same time.
    std::shared_ptr<picojson::value> takeParsed();
    int32_t getPeriod() const;
    int32_t getCommandKind() const;
    bool isStop() const;
    // The message has a command element: it is a command.
    bool holdsCommand() const { return _command.found(); }
    // The one answer to which entry is the command, and what its failure reply needs.
    const wire::CommandElement& command() const { return _command; }
    // The store's record of a one-shot command; 0: none.
    std::uint64_t record() const { return _record; }
    void setRecord(std::uint64_t id) { _record = id; }
    // The duty to answer the message, held while the entry waits for its first run; `answer`
    // gets what the entry held before.
    void owe(AnswerDue& answer) { _answer.swap(answer); }
    bool owesAnswer() const { return _answer.owed(); }
    AnswerDue takeAnswer() { return std::move(_answer); }
    int32_t getNumber() const;  // low 32 bits of the number; -1 when absent
    bool isOneShot() const;
    bool isTargetAll() const;
    bool isDue() const;
    // When a periodic entry comes due next (seconds, the clock of isDue).
    std::time_t nextDue() const { return _nextDue; }
    void scheduleNext();
    // True while a run handed out from this entry (or a copy of it) still executes.
    bool isRunning() const;
    // Marks the entry as running until the returned mark ends.
    RunMark startRun();

private:
    // What the analysis does after one order entry.
    enum class EntryStep { Next, Stop, Fail };

    static std::time_t now();
    bool analizeOrder(const picojson::value& root);
    EntryStep analizeEntry(const picojson::object& entry);
    bool readPeriod(const picojson::object& entry);
    bool readPeriodText(const std::string& text, const picojson::object& entry);
    bool readPeriodNumber(double value, const picojson::object& entry);
    void readTarget(const picojson::object& entry);
    void readNumber(const picojson::object& entry);
    bool readCommandType(const picojson::object& entry);
    void registerPeriod();
    bool rejectNotNumeric();
    bool rejectWritePeriod();
    void rejectUnanalysable();

    static std::atomic<TimeSource> _timeSource;  // atomic: a test may replace it while records are read

    std::string _message;
    std::size_t _messageBytes = 0;
    std::string _periodText;
    std::string _targetText;
    int32_t _period = 0;
    int32_t _targetNumber = -1;  // saturated; used for no decision
    std::time_t _registeredAt = 0;
    std::time_t _nextDue = 0;
    bool _stop = false;
    wire::CommandElement _command;
    std::uint64_t _record = 0;
    int32_t _commandKind = -1;
    uint64_t _number = UINT64_MAX;
    std::shared_ptr<spdlog::logger> _logger;
    // Shared by the copies of one entry and the mark of its current run; atomic: the worker
    // clears it while the main thread reads it.
    std::shared_ptr<std::atomic<bool>> _running;
    std::shared_ptr<picojson::value> _parsed;
    AnswerDue _answer;
};

}  // namespace orvvpp::data
