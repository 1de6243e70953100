// The thread that ends refused Modbus requests (post on any thread, run on its own).
#include "modbus/ModbusDesk.h"

namespace orvvpp::modbus {

ModbusDesk::~ModbusDesk() { stop(); }

// _running is set before the thread exists, so a post made right after start is queued rather than
// ended at once.
void ModbusDesk::start() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _running = true;
    }
    _thread = std::thread([this] { run(); });
}

void ModbusDesk::stop() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _wake.notify_one();
    if (_thread.joinable()) {
        _thread.join();
    }
}

// When the request is queued, done is moved into the queue and cleared. That tells the code below
// the request was taken.
void ModbusDesk::post(ModbusResult result, ModbusDone done) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_running) {
            _queue.emplace_back(result, std::move(done));
            done = nullptr;
        }
    }
    if (done) {
        // The desk is not running: nothing else could end the request.
        ModbusOutcome outcome;
        outcome.result = ModbusResult::Stopped;
        done(std::move(outcome));
        return;
    }
    _wake.notify_one();
}

// The thread returns only once stop was asked and the queue is empty, so every refusal already
// posted is answered first. _running turns false under the same lock, so later posts end Stopped
// on the caller's thread.
void ModbusDesk::run() {
    for (;;) {
        std::pair<ModbusResult, ModbusDone> next;
        {
            std::unique_lock<std::mutex> lock(_mutex);
            _wake.wait(lock, [this] { return _stopping || !_queue.empty(); });
            if (_queue.empty()) {
                _running = false;
                return;
            }
            next = std::move(_queue.front());
            _queue.pop_front();
        }
        ModbusOutcome outcome;
        outcome.result = next.first;
        // The callback runs without the lock held, so it may post again.
        next.second(std::move(outcome));
    }
}

}  // namespace orvvpp::modbus
