// What the parts of the application share: settings, logger, queues, the pool, the broker
// connection and the status that systemd shows.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "conn/UpperConnectionManager.h"
#include "ctrl/ReceiveDataQueue.h"
#include "ctrl/WaitExecDataQueue.h"
#include "ctrl/WaitingLimit.h"
#include "ctrl/WorkerPool.h"
#include "data/SettingData.h"
#include "proc/LogFile.h"
#include "proc/MainWait.h"
#include "proc/SystemdNotifier.h"
#include "stats/StatsReporter.h"
#include "store/ResultStore.h"

namespace orvvpp::app {

// Owned by dez_cmd. The pointers and handles are set by the start, before the network thread
// and the workers begin, and kept until the last of them has ended; what they point to guards
// itself. The members marked "main thread only" are touched by the main loop, the reload and
// the stop alone.
struct AppContext {
    AppContext(std::string settingFile, std::string mqttFile)
        : settingFilePath(std::move(settingFile)), mqttConfigFile(std::move(mqttFile)) {}

    // The main loop's wait, with the stop descriptor of the start; the intake notifies it.
    proc::MainWait wait;
    ctrl::ReceiveDataQueue receiveQueue;  // intake -> main loop
    ctrl::WaitExecDataQueue waitExecQueue;
    data::SettingData* setting = nullptr;
    conn::UpperConnectionManager* upperConn = nullptr;
    std::shared_ptr<spdlog::logger> logger;
    std::unique_ptr<ctrl::WorkerPool> workers;
    std::unique_ptr<ctrl::WaitingLimit> waitingLimit;
    // The results and commands kept on disk; null while store.path is empty. Made before the
    // intake opens, closed after the MQTT session.
    std::unique_ptr<store::ResultStore> store;
    // Bytes of the commands handed to the pool and not yet started by it.
    std::atomic<std::size_t> poolWaitingBytes{0};
    std::atomic<bool> wakeOnMessage{false};  // a reload may change it

    const std::string settingFilePath;
    // The -m file, or empty for the layer's own look-up.
    const std::string mqttConfigFile;

    proc::LogFile logFile;           // main thread only; its sinks guard themselves
    proc::SystemdNotifier systemd;   // main thread only
    stats::StatsReporter stats;      // main thread only
    std::string phase;               // main thread only: what the main loop is doing
    std::string defaultsNote;        // main thread only: set while the settings file is unusable
    std::string reloadRefused;       // main thread only: why the last reload was refused

    // What STATUS= says while the main loop serves.
    std::string servingStatus() const { return defaultsNote.empty() ? "serving" : defaultsNote; }
    // The systemd status: the daemon's own phase, unless the broker link has something to say,
    // and a fault of the store.
    std::string statusText() const;

private:
    std::string daemonStatus() const;
};

}  // namespace orvvpp::app
