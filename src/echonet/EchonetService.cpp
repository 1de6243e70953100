// The ECHONET Lite thread: a poll loop over the socket and the wake-up with the engine's
// deadlines; the queue between callers (any thread) and that thread.
#include "echonet/EchonetService.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "echonet/EchonetEngine.h"
#include "echonet/EchonetSocket.h"
#include "wire/LogLocation.h"

namespace orvvpp::echonet {

namespace {

// Datagrams read in one turn of the loop before the queue and the deadlines are served
// again: a flood of frames cannot hold back the requests.
constexpr int DATAGRAMS_PER_TURN = 64;

}  // namespace

// The engine is declared after the socket and keeps a reference to it, so the socket is built
// first and destroyed last.
struct EchonetService::Loop {
    Loop(const EchonetSettings& settings, EchonetStats& stats, std::shared_ptr<spdlog::logger> logger)
        : socket(logger, settings.port), engine(settings, socket, stats, logger) {}
    EchonetSocket socket;
    EchonetEngine engine;
};

EchonetService::EchonetService(EchonetSettings settings, std::shared_ptr<spdlog::logger> logger)
    : _settings(std::move(settings)), _logger(std::move(logger)) {
    // A failed eventfd leaves _wakeFd at -1; start() reports it and refuses to run, and wake()
    // then does nothing.
    _wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

EchonetService::~EchonetService() {
    // The thread must be joined before the eventfd is closed, because the thread still reads it
    // until it leaves run().
    stop();
    if (_wakeFd >= 0) {
        ::close(_wakeFd);
    }
}

bool EchonetService::start() {
    if (_wakeFd < 0) {
        _logger->error(DEZ_AT("  echonet : no eventfd: {}"), std::strerror(errno));
        return false;
    }
    // Each start builds a new socket and engine from the immutable settings.
    _loop = std::make_unique<Loop>(_settings, _stats, _logger);
    if (!_loop->socket.open(_settings)) {
        // Resetting destroys the socket and closes its descriptor, and leaves _loop null for a
        // later stop().
        _loop.reset();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Jobs accepted from here on wait in _queue until the thread's first wake-up takes them.
        _accepting = true;
    }
    _thread = std::thread([this] { run(); });
    return true;
}

void EchonetService::stop() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Closing the gate before raising _stopping means each job either reaches _queue before
        // the thread's final drain or is answered Stopped by enqueue itself.
        _accepting = false;
    }
    _stopping = true;
    wake();
    if (_thread.joinable()) {
        _thread.join();
    }
    // The socket and engine are destroyed only after the join, once no other thread uses them; a
    // second stop() finds nothing to join or reset.
    _loop.reset();
}

void EchonetService::read(const DeviceKey& device, uint8_t epc, Done done) {
    Job job;
    job.kind = Job::Read;
    job.key = device;
    job.epc = epc;
    job.done = std::move(done);
    enqueue(std::move(job));
}

void EchonetService::write(const DeviceKey& device, uint8_t epc, std::vector<uint8_t> edt, Done done) {
    Job job;
    job.kind = Job::Write;
    job.key = device;
    job.epc = epc;
    job.edt = std::move(edt);
    job.done = std::move(done);
    enqueue(std::move(job));
}

void EchonetService::enqueue(Job job) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_accepting) {
            const std::size_t bytes = job.edt.size() + job.key.serial.size();
            // For example, with queueLimit 1024 and 1024 entries waiting, the next job is still
            // pushed but marked overloaded, so _queue can hold more entries than queueLimit, and
            // the extra ones carry no data.
            if (_queue.size() >= _settings.queueLimit || _queueBytes + bytes > _settings.queueBytesLimit) {
                // Refused, yet answered from the ECHONET thread as every request is: only the
                // callback is kept.
                job.overloaded = true;
                job.edt.clear();
                job.key.serial.clear();
            } else {
                _queueBytes += bytes;
            }
            _queue.push_back(std::move(job));
            wake();
            return;
        }
    }
    // The callback runs after the lock is released, so a Done that enqueues again does not block
    // on _mutex.
    if (job.done) {
        job.done(Outcome{Outcome::Stopped, {}});
    }
}

void EchonetService::wake() {
    const uint64_t one = 1;
    // EAGAIN means the counter is already too large to add to, and the thread will wake anyway.
    if (_wakeFd >= 0 && ::write(_wakeFd, &one, sizeof one) < 0 && errno != EAGAIN) {
        _logger->error(DEZ_AT("  echonet : wake-up failed: {}"), std::strerror(errno));
    }
}

void EchonetService::run() {
    EchonetEngine& engine = _loop->engine;
    EchonetSocket& socket = _loop->socket;
    engine.start(Clock::now());
    // One byte more than MAX_FRAME_BYTES, so a datagram longer than the largest frame reports a
    // length above MAX_FRAME_BYTES.
    std::array<uint8_t, MAX_FRAME_BYTES + 1> buffer{};
    std::deque<Job> taken;
    while (!_stopping) {
        // Timers are served at the top of each turn, so deadlines that came due while frames or
        // jobs were handled run before the next wait.
        const Clock::time_point next = engine.onTimers(Clock::now());
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        pollfd fds[2] = {{socket.fd(), POLLIN, 0}, {_wakeFd, POLLIN, 0}};
        // Rounded up, so that a deadline less than a millisecond away is not spun on.
        const int timeout = wait < 0 ? 0 : static_cast<int>(std::min<long long>(wait + 1, 60000));
        // The revents fields were zeroed above, so a failed or interrupted poll falls through
        // without reading anything.
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
            _logger->error(DEZ_AT("  echonet : poll failed: {}"), std::strerror(errno));
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            // Each read of an eventfd takes its whole counter, and the non-blocking descriptor
            // ends the loop with EAGAIN.
            while (::read(_wakeFd, &count, sizeof count) > 0) {
            }
            {
                std::lock_guard<std::mutex> lock(_mutex);
                // Taking the whole queue and submitting outside the lock keeps callers from
                // waiting on engine work; _queueBytes goes to 0 because every counted job was
                // taken.
                taken.swap(_queue);
                _queueBytes = 0;
            }
            for (Job& job : taken) {
                engine.submit(std::move(job), Clock::now());
            }
            taken.clear();
        }
        for (int i = 0; i < DATAGRAMS_PER_TURN && (fds[0].revents & POLLIN); ++i) {
            in_addr_t from = 0;
            // A result of -1 means nothing is waiting, so the turn ends before the 64-datagram
            // cap.
            const long got = socket.receive(buffer.data(), buffer.size(), from);
            if (got < 0) {
                break;
            }
            engine.onDatagram(buffer.data(), static_cast<std::size_t>(got), from, Clock::now());
        }
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Jobs queued before _accepting was cleared are still here, and each gets its Stopped
        // answer.
        taken.swap(_queue);
    }
    // Nothing is sent any more: a request still queued ends here.
    for (Job& job : taken) {
        if (job.done) {
            job.done(Outcome{Outcome::Stopped, {}});
        }
    }
    // Jobs already in the engine's lanes or parked list end last.
    engine.stopAll();
}

}  // namespace orvvpp::echonet
