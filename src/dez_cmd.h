// The application object: start-up, main loop, workers and teardown of the daemon.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "conn/UpperConnectionManager.h"
#include "ctrl/ExecuteDataQueue.h"
#include "ctrl/OutputDataQueue.h"
#include "ctrl/ReceiveDataQueue.h"
#include "ctrl/WaitExecDataQueue.h"
#include "LogFile.h"
#include "MainWait.h"
#include "SystemdNotifier.h"
#include "WorkerTracker.h"
#include "data/SettingData.h"

namespace orvvpp {

// Created once by the process entry. The queues, _wait and _workers guard themselves,
// _stopSignal is atomic and the publishing is guarded by _publishMutex. Workers and the receive callback also read _setting, _logger and
// _wakeOnMessage, which are set before the first other thread starts and kept until the last
// has ended; the rest is main-thread only.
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
    // `parsed` is the message already parsed, or null.
    void executeOrder(ctrl::OutputDataQueue& output, const std::string& message,
                      std::shared_ptr<picojson::value> parsed = nullptr);

    // True when the teardown gave up waiting for workers; the objects they use are then
    // left alive and the process must end without destroying them.
    bool hasLateWorkers() const { return _lateWorkers; }
    // A SIGINT or SIGTERM is waiting: a start that failed was ended by it, not by the broker.
    bool stopPending() const;

    // How long the teardown waits for running workers.
    static constexpr std::chrono::milliseconds WORKER_STOP_TIMEOUT{5000};

private:
    using Clock = MainWait::Clock;

    // Hands a signal that a handler recorded to receiveSignal or serveSignal; true once
    // stopping.
    bool stopRequested();
    // SIGHUP reopens the log file; SIGUSR1 and SIGUSR2 are only logged.
    void serveSignal(int signalNumber);
    // The settings file's problems: the unusable file on stderr and in the log, each ignored
    // or doubtful key in the log.
    void reportSettingsFile();
    // What systemd's STATUS= says while the main loop serves.
    std::string servingStatus() const;
    // Sleeps until `deadline`. Ends early on a stop signal and, with `messageEnds`, when a
    // server message is waiting.
    void sleepUntil(Clock::time_point deadline, bool messageEnds);
    // How many commands this pass may start: with wake_on_message, passes come at any time,
    // so the starts of the last execute_wait_interval count against num_concurrent_exec.
    int32_t startBound(Clock::time_point now);
    // When the next pass is due.
    Clock::time_point nextPassAt();
    bool createLogger();
    void displaySettings();
    void releaseObjects();
    void receivePass();
    void choosePass();
    void startWorkersPass();
    void publishPass();
    void setPublishing(bool open);
    void startWorker(ctrl::ExecuteData chosen);

    std::atomic<int32_t> _stopSignal{0};
    MainWait _wait;  // before the queues: a worker's push notifies it
    ctrl::ReceiveDataQueue _receiveQueue;
    ctrl::WaitExecDataQueue _waitExecQueue;
    ctrl::ExecuteDataQueue _executeQueue;
    ctrl::OutputDataQueue _outputQueue;
    data::SettingData* _setting = nullptr;
    conn::UpperConnectionManager* _upperConn = nullptr;
    std::shared_ptr<spdlog::logger> _logger;
    LogFile _logFile;  // main thread only; its sinks guard themselves
    const std::string _settingFilePath;
    std::string _defaultsNote;  // main thread only; set when the settings file was unusable
    WorkerTracker _workers;
    bool _lateWorkers = false;  // main thread only
    SystemdNotifier _systemd;   // main thread only
    bool _wakeOnMessage = false;
    // Results are published by the thread that queued them (a worker) or by the main loop's
    // pass, one at a time and in queue order; only while the main loop runs, since the
    // teardown then deletes the connection.
    std::mutex _publishMutex;
    bool _publishOpen = false;  // guarded by _publishMutex
    Clock::duration _passInterval{};                               // main thread only
    std::deque<std::pair<Clock::time_point, int32_t>> _recentStarts;  // main thread only
};

extern dez_cmd* g_dezCmd;

// Signal number recorded by signalHandler; the main thread acts on it.
extern std::atomic<int> g_receivedSignal;
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free store");
// One bit (1 << number) per SIGHUP, SIGUSR1 or SIGUSR2 recorded by servedSignalHandler.
extern std::atomic<unsigned> g_servedSignals;
static_assert(std::atomic<unsigned>::is_always_lock_free, "the signal handler needs a lock-free store");

void signalHandler(int signalNumber);
// For SIGHUP, SIGUSR1 and SIGUSR2; used only when the main loop's wait could not be set up.
void servedSignalHandler(int signalNumber);
void receiveCallback(const char* topic, const char* message);

}  // namespace orvvpp
