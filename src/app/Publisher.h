// Results and replies to the server: the workers' results, the intake's refusals and the stop's
// failure replies. Runs on the workers, the main loop, the stop and the store's writer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/AppContext.h"
#include "ctrl/Answers.h"
#include "ctrl/OutputDataQueue.h"
#include "ctrl/ResultSink.h"
#include "store/ResultStore.h"

namespace orvvpp::app {

// Without the store, results are published one at a time, in the order they came, by the
// thread that brought them (a worker) or by the main loop for what the intake queued; only
// while the main loop runs, since the teardown then deletes the connection. With the store,
// every result is kept on disk first and the store's writer hands it to the link (this class
// is that link), in the same order. Owned by dez_cmd.
class Publisher : public ctrl::ResultSink, public store::Link, public ctrl::Answers::Outlet {
public:
    using Clock = proc::MainWait::Clock;

    explicit Publisher(AppContext& context) : _ctx(context) {}

    void init() { _queue.init(); }
    // A worker's result, published from its own thread after anything queued before it
    // (waking the main loop for it would cost a thread switch per command). Kept while
    // publishing is closed.
    void publish(std::string text) override { publishFor(std::move(text), 0); }
    // The same, for the answer that ends the store's record `record` (0: none).
    void publishFor(std::string text, std::uint64_t record);
    // A reply of the network thread, published by the main loop, which the caller wakes.
    void queue(std::string text, std::uint64_t record = 0);
    // Main loop and stop: publishes what was queued.
    void publishPending();
    void setOpen(bool open);

    // ctrl::Answers::Outlet: the desk's ways out.
    void sendNow(std::string text, std::uint64_t record) override { publishFor(std::move(text), record); }
    // Queued and the main loop woken.
    void sendLater(std::string text, std::uint64_t record) override;
    void sendAtStop(std::string text, std::uint64_t record) override {
        _stopReplies.emplace_back(std::move(text), record);
    }
    void forget(std::uint64_t record) override;
    bool sendStraight(std::string text) override;
    // Publishes the replies sendAtStop kept, until `deadline`; returns how many could not
    // be published.
    std::size_t publishStopReplies(Clock::time_point deadline);

    // store::Link, on the thread that runs the store's cycle (its writer, or a caller of it).
    bool up() override;
    bool send(const std::string& text, std::uint64_t tag) override;

private:
    // With _mutex held and publishing open: the queued texts, in their order.
    void drainLocked();
    void sendLocked(const std::string& text);
    // The send with its debug lines around it.
    int32_t handOver(const std::string& text, std::uint64_t tag);
    int32_t sendToServer(const std::string& text, std::uint64_t tag = 0);

    AppContext& _ctx;
    std::mutex _mutex;
    bool _open = false;                      // guarded by _mutex
    std::atomic<bool> _linkOpen{false};      // _open, for the store's writer
    ctrl::OutputDataQueue _queue;            // guards itself; popped under _mutex only
    // main thread only: the reply, and the record it ends
    std::vector<std::pair<std::string, std::uint64_t>> _stopReplies;
};

// A worker's sink for the one command it runs: its result goes through the desk, ending the
// command's record and its duty to be answered (`answer`, may be null).
class RecordedSink : public ctrl::ResultSink {
public:
    RecordedSink(ctrl::Answers& answers, std::uint64_t record, data::AnswerDue* answer = nullptr)
        : _answers(answers), _record(record), _answer(answer) {}
    void publish(std::string text) override {
        _answers.result(std::move(text), _record, _answer);
        _record = 0;  // a second result has no record left to end
    }
    // The record, while no result ended it.
    std::uint64_t unanswered() const { return _record; }

private:
    ctrl::Answers& _answers;
    std::uint64_t _record;
    data::AnswerDue* _answer;
};

}  // namespace orvvpp::app
