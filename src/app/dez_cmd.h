// The application object: start, stop and teardown of the daemon. Runs on the main thread; the
// receive callback reaches the intake through it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/AppContext.h"
#include "app/Intake.h"
#include "app/MainLoop.h"
#include "app/Publisher.h"
#include "app/Reload.h"
#include "app/Signals.h"
#include "ctrl/Answers.h"
#include "data/SettingData.h"

namespace orvvpp::app {

// Created once by the process entry; owns the parts of the application and what they share.
// Main-thread only, but for what the parts guard themselves.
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

    // The receive callback's way in: the network thread.
    Intake& intake() { return _intake; }

    // True when the teardown gave up waiting for workers; the objects they use are then
    // left alive and the process must end without destroying them.
    bool hasLateWorkers() const { return _lateWorkers; }
    // A SIGINT or SIGTERM is waiting: a start that failed was ended by it, not by the broker.
    bool stopPending() const;

    // How long the teardown waits for running workers.
    static constexpr std::chrono::milliseconds WORKER_STOP_TIMEOUT{5000};
    // How often the stop publishes while it waits for them.
    static constexpr std::chrono::milliseconds STOP_PUBLISH_SLICE{50};
    // How long the stop hands kept results to the link; what is left goes after the next start.
    static constexpr std::chrono::milliseconds STORE_STOP_TIMEOUT{1000};
    // How long a stop waits for the broker to confirm that no further command comes.
    static constexpr std::chrono::milliseconds UNSUBSCRIBE_TIMEOUT{1000};

private:
    using Clock = proc::MainWait::Clock;

    bool createLogger();
    // Keeps `reason` for STATUS and writes it as one line to the log and the journal (or
    // stderr when the log does not copy there).
    void failStart(const std::string& reason);
    // The settings file's problems: the unusable file on stderr and in the log, each ignored
    // or doubtful key in the log.
    void reportSettingsFile();
    void displaySettings();
    void startStats();
    // At a stop: no command starts any more and those that never started get the failure
    // reply; the running ones get WORKER_STOP_TIMEOUT, and every result that is ready goes
    // out while the MQTT session is still open.
    void finishWork();
    void reportLeftWork();
    // Closes the MQTT session, then releases the settings unless a worker still runs.
    void releaseObjects(bool afterRun);

    AppContext _ctx;  // before the parts, which hold it
    Publisher _publisher{_ctx};
    ctrl::Answers _answers{_publisher};  // the one desk every answer passes
    Intake _intake{_ctx, _answers};
    // The loop only keeps the signals' reference until it runs, after all of them are made.
    MainLoop _loop{_ctx, _intake, _publisher, _answers, _signals};
    Reload _reload{_ctx, _loop};
    Signals _signals{_ctx, _reload};
    std::string _startFailure;   // why initMain gave up, empty otherwise
    bool _lateWorkers = false;
    std::size_t _leftAtStop = 0;  // unstarted commands left unanswered
    int _runningAtStop = 0;
};

extern dez_cmd* g_dezCmd;

void receiveCallback(const char* topic, const char* message);

}  // namespace orvvpp::app
