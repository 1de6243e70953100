// One serial line or TCP server: its owner thread and queue (take on any thread, run on the owner).
#include "modbus/ModbusLine.h"

#include <utility>

namespace orvvpp::modbus {

// _link is built here, but only the owner thread uses it, through exchange.
ModbusLine::ModbusLine(const ChannelPort& port, const ModbusSettings& settings, std::shared_ptr<spdlog::logger> log)
    : _queueMax(settings.queueMax), _queueBytes(settings.queueBytes), _link(port, settings, std::move(log)) {}

ModbusLine::~ModbusLine() { stop(); }

void ModbusLine::start() { _thread = std::thread([this] { run(); }); }

// Only sets the flag and wakes the thread; join does the waiting. A service can therefore tell
// every line to stop before it waits for any.
void ModbusLine::requestStop() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _wake.notify_one();
}

void ModbusLine::join() {
    if (_thread.joinable()) {
        _thread.join();
    }
}

// Both bounds apply: the number of queued jobs and the PDU bytes they hold together. On any result
// but Ok, `done` is left with the caller untouched.
ModbusResult ModbusLine::take(ModbusRequest request, ModbusCounters& counters, ModbusDone& done) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const std::size_t bytes = request.pdu.size();
        if (_stopping) {
            return ModbusResult::Stopped;
        }
        if (_queue.size() >= _queueMax || _waitingBytes + bytes > _queueBytes) {
            return ModbusResult::Overloaded;
        }
        _waitingBytes += bytes;
        // `done` is moved out of the caller's variable only here, once the request is queued.
        _queue.push_back(Job{std::move(request), &counters, std::move(done)});
    }
    _wake.notify_one();
    return ModbusResult::Ok;
}

void ModbusLine::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(_mutex);
            _wake.wait(lock, [this] { return _stopping || !_queue.empty(); });
            // Stopping wins over waiting jobs: the thread leaves after its current exchange, and
            // the jobs still queued end below.
            if (_stopping) {
                break;
            }
            job = std::move(_queue.front());
            _queue.pop_front();
            _waitingBytes -= job.request.pdu.size();
        }
        // The exchange runs without the lock, so take on other threads is not held up by a slow
        // line.
        ModbusOutcome outcome = _link.exchange(job.request);
        // Counted before done runs.
        job.counters->count(outcome);
        job.done(std::move(outcome));
    }
    std::deque<Job> left;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // The jobs are swapped out under the lock and each done is called outside it, so no
        // callback runs with the mutex held.
        left.swap(_queue);
        _waitingBytes = 0;
    }
    for (Job& job : left) {
        ModbusOutcome outcome;
        outcome.result = ModbusResult::Stopped;
        job.done(std::move(outcome));
    }
}

}  // namespace orvvpp::modbus
