// The ECHONET Lite service: one thread owns the UDP socket and every exchange; callers on any
// thread hand it reads and writes through a bounded queue and an eventfd wake-up, and hear back
// through their Done, which that thread calls exactly once.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "echonet/DeviceKey.h"
#include "echonet/EchonetSettings.h"
#include "echonet/EchonetStats.h"
#include "echonet/Job.h"
#include "echonet/Outcome.h"

namespace orvvpp::echonet {

class EchonetService {
public:
    EchonetService(EchonetSettings settings, std::shared_ptr<spdlog::logger> logger);
    ~EchonetService();
    EchonetService(const EchonetService&) = delete;
    EchonetService& operator=(const EchonetService&) = delete;

    // Binds the socket and starts the thread; false (logged) when the socket cannot be had.
    bool start();
    // Ends the thread; every request not yet answered ends with Stopped.
    void stop();

    // Each ends in `done`, called once from the ECHONET thread; after stop() (or without a
    // start) from the caller's own thread, with Stopped.
    void read(const DeviceKey& device, uint8_t epc, Done done);
    void write(const DeviceKey& device, uint8_t epc, std::vector<uint8_t> edt, Done done);

    const EchonetStats& stats() const { return _stats; }
    const EchonetSettings& settings() const { return _settings; }

private:
    void enqueue(Job job);
    void run();
    void wake();

    const EchonetSettings _settings;  // immutable
    std::shared_ptr<spdlog::logger> _logger;
    EchonetStats _stats;  // atomics
    int _wakeFd = -1;     // eventfd; immutable after construction
    std::thread _thread;

    std::mutex _mutex;
    std::deque<Job> _queue;      // guarded by _mutex
    std::size_t _queueBytes = 0;  // guarded by _mutex
    bool _accepting = false;      // guarded by _mutex
    std::atomic<bool> _stopping{false};
    struct Loop;
    std::unique_ptr<Loop> _loop;  // the socket and engine; used by the ECHONET thread only
};

}  // namespace orvvpp::echonet
