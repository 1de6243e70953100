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
#include <vector>

#include <spdlog/spdlog.h>

#include "conn/UpperConnectionManager.h"
#include "ctrl/ExecuteDataQueue.h"
#include "ctrl/OutputDataQueue.h"
#include "ctrl/ReceiveDataQueue.h"
#include "ctrl/WaitExecDataQueue.h"
#include "ctrl/WaitingLimit.h"
#include "app/ConfigCheck.h"
#include "proc/LogFile.h"
#include "proc/MainWait.h"
#include "proc/MemoryTrim.h"
#include "proc/SystemdNotifier.h"
#include "ctrl/WorkerPool.h"
#include "data/SettingData.h"
#include "stats/StatsReporter.h"

namespace orvvpp::app {

// Created once by the process entry. The queues, _wait, _workers and _waitingLimit guard
// themselves, _stopSignal is atomic, the publishing is guarded by _publishMutex and the
// intake of messages by _intakeMutex. Workers and the receive callback also read _setting,
// _logger, _workers and _waitingLimit, which are set before the first other thread starts and
// kept until the last has ended (a reload changes what they hold, each guarding itself), and
// _wakeOnMessage, which is atomic; the rest is main-thread only.
class dez_cmd {
public:
    // `mqttConfigFile` is the -m file, or empty for the layer's own look-up.
    explicit dez_cmd(std::string settingFilePath = data::SettingData::DEFAULT_SETTING_FILE,
                     std::string mqttConfigFile = "");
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
    // How often the stop publishes while it waits for them.
    static constexpr std::chrono::milliseconds STOP_PUBLISH_SLICE{50};

private:
    using Clock = proc::MainWait::Clock;

    // Hands a signal that a handler recorded to receiveSignal or serveSignal; true once
    // stopping.
    bool stopRequested();
    // SIGHUP reopens the log file and reloads the settings, SIGUSR1 logs the statistics;
    // SIGUSR2 is only logged.
    void serveSignal(int signalNumber);
    // Reads each file once and checks it as --check-config does: on an error keeps every
    // setting, else applies the live keys and names the others.
    void reloadSettings();
    // Notes the MQTT layer's file as the start read it.
    void rememberMqttFile();
    // True when the MQTT layer took its file again, or had nothing to take; false with `why`
    // when it refused.
    bool reloadMqtt(const mqttif::ConfigFile& file, std::vector<std::string>& restart, ConfigError& why);
    // The action of each apply hook: puts a changed live key into effect where it was copied.
    data::ApplyHooks applyHooks();
    // The statistics follow their settings changed in a reload.
    void reloadStats() { _stats.configure(*_setting); }
    // The settings file's problems: the unusable file on stderr and in the log, each ignored
    // or doubtful key in the log.
    void reportSettingsFile();
    // What systemd's STATUS= says while the main loop serves.
    std::string servingStatus() const;
    // The systemd status: the daemon's own phase, unless the broker link has something to say.
    std::string statusText() const;
    // Sleeps until `deadline`. Ends early on a stop signal and, with `messageEnds`, when a
    // server message is waiting.
    void sleepUntil(Clock::time_point deadline, bool messageEnds);
    // How many commands this pass may start: with wake_on_message, passes come at any time,
    // so the starts of the last execute_wait_interval count against num_concurrent_exec.
    int32_t startBound(Clock::time_point now);
    // When the next pass is due.
    Clock::time_point nextPassAt();
    bool createLogger();
    // Keeps `reason` for STATUS and writes it as one line to the log and the journal (or
    // stderr when the log does not copy there).
    void failStart(const std::string& reason);
    void displaySettings();
    void startStats();
    void receivePass();
    // Returns how many commands it chose.
    int32_t choosePass();
    void startWorkersPass();
    void publishPass();
    void setPublishing(bool open);
    void startWorker(ctrl::ExecuteData chosen);
    // Commands received and not started, and their bytes: the waiting bounds apply to these.
    ctrl::WaitingLimit::Waiting waitingCommands();
    // The receive callback's part: true when `message` (`size` bytes) went onto the receive
    // queue. During a stop a command gets the failure reply instead.
    bool takeMessage(const char* message, std::size_t size);
    // What the receive callback does with a message.
    enum class Intake { Open, Stopping, Closed };
    void setIntake(Intake intake);
    // Queues the failure reply of a command that will not run, for publishStopReplies.
    void answerUnstarted(const std::string& message, picojson::value* parsed);
    // Publishes the replies answerUnstarted queued, until `deadline`; returns how many could
    // not be published.
    std::size_t publishStopReplies(Clock::time_point deadline);
    // At a stop: no command starts any more and those that never started get the failure
    // reply; the running ones get WORKER_STOP_TIMEOUT, and every result that is ready goes
    // out while the MQTT session is still open.
    void finishWork();
    void reportLeftWork();
    // Closes the MQTT session, then releases the settings unless a worker still runs.
    void releaseObjects(bool afterRun);

    std::atomic<int32_t> _stopSignal{0};
    proc::MainWait _wait;  // before the queues: a worker's push notifies it
    ctrl::ReceiveDataQueue _receiveQueue;
    ctrl::WaitExecDataQueue _waitExecQueue;
    ctrl::ExecuteDataQueue _executeQueue;
    ctrl::OutputDataQueue _outputQueue;
    data::SettingData* _setting = nullptr;
    conn::UpperConnectionManager* _upperConn = nullptr;
    std::shared_ptr<spdlog::logger> _logger;
    proc::LogFile _logFile;  // main thread only; its sinks guard themselves
    const std::string _settingFilePath;
    const std::string _mqttConfigFile;
    std::string _mqttText;       // main thread only: the MQTT layer's file as last applied
    std::string _reloadRefused;  // main thread only: why the last reload was refused
    std::string _startFailure;  // main thread only; why initMain gave up, empty otherwise
    std::string _defaultsNote;  // main thread only; set when the settings file was unusable
    std::string _phase;         // main thread only; what the main loop is doing
    std::unique_ptr<ctrl::WorkerPool> _workers;               // made in initMain
    std::unique_ptr<ctrl::WaitingLimit> _waitingLimit;  // made in initMain
    bool _lateWorkers = false;  // main thread only
    proc::SystemdNotifier _systemd;   // main thread only
    stats::StatsReporter _stats;  // main thread only
    std::string _ownHello;        // main thread only: the hello queued by startMain, until taken
    std::atomic<bool> _wakeOnMessage{false};  // a reload may change it
    // Results are published by the thread that queued them (a worker) or by the main loop's
    // pass, one at a time and in queue order; only while the main loop runs, since the
    // teardown then deletes the connection.
    std::mutex _publishMutex;
    bool _publishOpen = false;  // guarded by _publishMutex
    // The receive callback takes messages from its registration until the main loop ends,
    // answers them with the failure reply during the stop, and counts what arrives after the
    // last publish, so that the stop can say what was never answered.
    std::mutex _intakeMutex;
    Intake _intake = Intake::Closed;    // guarded by _intakeMutex
    std::size_t _notTaken = 0;          // guarded by _intakeMutex
    std::size_t _leftAtStop = 0;        // main thread only: unstarted commands left unanswered
    std::vector<std::string> _stopReplies;  // main thread only: see answerUnstarted
    // Bytes of the commands handed to the pool and not yet started by it.
    std::atomic<std::size_t> _poolWaitingBytes{0};
    int _runningAtStop = 0;             // main thread only
    proc::MemoryTrim _memoryTrim;                                        // main thread only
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

}  // namespace orvvpp::app
