// The application object: start-up, main loop, workers and teardown of the daemon.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "conn/UpperConnectionManager.h"
#include "ctrl/ExecuteDataQueue.h"
#include "ctrl/OutputDataQueue.h"
#include "ctrl/ReceiveDataQueue.h"
#include "ctrl/WaitExecDataQueue.h"
#include "SystemdNotifier.h"
#include "WorkerTracker.h"
#include "data/SettingData.h"

namespace orvvpp {

// Created once by the process entry. The queues and _workers guard themselves and
// _stopSignal is atomic. Workers also read _setting and _logger, which are set before the
// first worker starts and kept until the last has ended; the rest is main-thread only.
class dez_cmd {
public:
    explicit dez_cmd(std::string settingFilePath = data::SettingData::DEFAULT_SETTING_FILE);
    virtual ~dez_cmd();

    uint32_t initMain();
    void startMain();
    void deleteObjects();
    void deleteObjectsOnFailure();
    void receiveSignal(int32_t signalNumber);

    void receiveFromServer(const char* topic, const char* message);
    int32_t sendToServer(const std::string& text);

    // Body of one worker thread: makes, runs and outputs one command.
    void executeOrder(ctrl::OutputDataQueue& output, std::string message);

    // True when the teardown gave up waiting for workers; the objects they use are then
    // left alive and the process must end without destroying them.
    bool hasLateWorkers() const { return _lateWorkers; }

    // How long the teardown waits for running workers.
    static constexpr std::chrono::milliseconds WORKER_STOP_TIMEOUT{5000};

private:
    // Hands a signal that the handler recorded to receiveSignal; true once stopping.
    bool stopRequested();
    // Sleeps up to `micros`, returning early when a stop is requested.
    void sleepUnlessStopped(int64_t micros);
    bool createLogger();
    void displaySettings();
    void releaseObjects();
    void receivePass();
    void choosePass();
    void startWorkersPass();
    void publishPass();
    void startWorker(ctrl::ExecuteData chosen);

    std::atomic<int32_t> _stopSignal{0};
    ctrl::ReceiveDataQueue _receiveQueue;
    ctrl::WaitExecDataQueue _waitExecQueue;
    ctrl::ExecuteDataQueue _executeQueue;
    ctrl::OutputDataQueue _outputQueue;
    data::SettingData* _setting = nullptr;
    conn::UpperConnectionManager* _upperConn = nullptr;
    std::shared_ptr<spdlog::logger> _logger;
    const std::string _settingFilePath;
    WorkerTracker _workers;
    bool _lateWorkers = false;  // main thread only
    SystemdNotifier _systemd;   // main thread only
};

extern dez_cmd* g_dezCmd;

// Signal number recorded by signalHandler; the main thread acts on it.
extern std::atomic<int> g_receivedSignal;
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free store");

void signalHandler(int signalNumber);
void receiveCallback(const char* topic, const char* message);

}  // namespace orvvpp
