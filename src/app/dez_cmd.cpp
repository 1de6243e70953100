// The application object: start, stop and teardown; main thread.
#include "app/dez_cmd.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <system_error>

#include "wire/LogLocation.h"
#include "app/StartCheck.h"
#include "app/StoreLink.h"
#include "data/SettingsDisplay.h"
#include "convert/ConvertOfLoggerXml.h"

namespace orvvpp::app {

dez_cmd* g_dezCmd = nullptr;
void receiveCallback(const char* topic, const char* message) {
    if (g_dezCmd != nullptr) {
        g_dezCmd->intake().receiveFromServer(topic, message);
    }
}

dez_cmd::dez_cmd(std::string settingFilePath, std::string mqttConfigFile)
    : _ctx(std::move(settingFilePath), std::move(mqttConfigFile)) {}

dez_cmd::~dez_cmd() {
    // Before the members its drop handlers use go (declared after it).
    if (_ctx.workers) {
        _ctx.workers->stop();
    }
}

bool dez_cmd::createLogger() {
    const std::string path = _ctx.setting->getLogFilePath();
    try {
        const auto maxBytes = static_cast<std::size_t>(_ctx.setting->number(data::keys::log_max_bytes));
        const auto counts = static_cast<std::size_t>(_ctx.setting->number(data::keys::log_counts));
        _ctx.logger = _ctx.logFile.open(path, maxBytes, counts);
    } catch (const std::exception& e) {
        _startFailure = "cannot create log file " + path + ": " + e.what();
        std::cerr << "vppcmd: " << _startFailure << std::endl;
        return false;
    }
    _ctx.logFile.setLevel(static_cast<spdlog::level::level_enum>(
        _ctx.setting->number(data::keys::log_level)));
    return true;
}

void dez_cmd::failStart(const std::string& reason) {
    _startFailure = reason;
    _ctx.logger->error(DEZ_AT("  start failed : {}"), reason);
    _ctx.logger->flush();
    if (!_ctx.logFile.copiesToJournal()) {
        std::cerr << "vppcmd: start failed: " << reason << std::endl;
    }
}

uint32_t dez_cmd::initMain() {
    data::SettingData::createInstance(_ctx.settingFilePath);
    _ctx.setting = data::SettingData::getInstance();
    if (_ctx.setting->getFileResult() != data::SettingData::FILE_READ) {
        // A gateway far away must come up to be reachable at all, so the defaults run; but
        // loudly, in every place an operator looks.
        _ctx.defaultsNote = "running on built-in defaults: " + _ctx.setting->getSettingFilePath() + ": " +
                        _ctx.setting->getFileError();
    }

    const bool logged = createLogger();
    if (!_ctx.defaultsNote.empty() && (!logged || !_ctx.logFile.copiesToJournal())) {
        std::cerr << "vppcmd: " << _ctx.defaultsNote << std::endl;
    }
    if (!logged) {
        return 1;
    }
    _ctx.workers = std::make_unique<ctrl::WorkerPool>(_ctx.setting->number(data::keys::max_workers), _ctx.logger);
    _ctx.waitingLimit = std::make_unique<ctrl::WaitingLimit>(_ctx.setting->number(data::keys::max_waiting),
                                                         _ctx.setting->number(data::keys::max_waiting_bytes),
                                                         _ctx.setting->number(data::keys::max_command_bytes));
    // While this is still the only thread: the MQTT library starts its own in initConn.
    cnvt::ConvertOfLoggerXml::useRequestIdLocale();
    _ctx.logger->info("===========================================");
    _ctx.logger->info(DEZ_AT("  Start DEZ Application."));
    _ctx.logger->flush();
    reportSettingsFile();

    _signals.installHandlers();
    // Still the only thread: the block that this sets is inherited by every later thread,
    // so the served signals reach the main loop's wait and nothing else. The handlers stay as
    // the way in should the wait be unavailable.
    if (!_ctx.wait.open()) {
        _ctx.logger->error(DEZ_AT("  Error: set up the main loop's wait : {} : polling for signals instead"),
                       std::strerror(errno));
        _ctx.logger->flush();
    }
    _ctx.wakeOnMessage = _ctx.setting->flag(data::keys::wake_on_message);

    _ctx.upperConn = new conn::UpperConnectionManager();
    displaySettings();

    _ctx.logger->debug("-----------------------------------------\n");
    _ctx.logger->debug("     in initMain : MQTT connect status >>>");
    _ctx.logger->debug("       connect status  -> {}", _ctx.upperConn->getConnectStatus());
    _ctx.logger->debug("       status (stage)  -> {}", _ctx.upperConn->getStatus());
    _ctx.logger->info("-----------------------------------------\n");
    _ctx.logger->flush();

    const MqttPreflight preflight = checkMqttBeforeStart(_ctx.mqttConfigFile);
    if (!preflight.tlsFileError.empty()) {
        failStart(preflight.tlsFileError);
        return 1;
    }
    _ctx.systemd.status("connecting to the MQTT broker");
    _ctx.logger->debug("    Start MQTT Connect >>>");
    _ctx.upperConn->setStopDescriptor(_ctx.wait.stopDescriptor());  // SIGTERM ends a long start
    _reload.rememberMqttFile();
    const int32_t result = _ctx.upperConn->initConn();
    _ctx.logger->info("    initConn : MQTT Connect -> {} ({})", result == 0 ? "success" : "failed", result);
    if (result != 0) {
        if (stopPending()) {
            _ctx.logger->info(DEZ_AT("  stopped by a signal while connecting"));
            _ctx.logger->flush();
        } else if (!preflight.configError.empty()) {
            failStart("MQTT layer: " + preflight.configError);
        } else {
            failStart(fmt::format("no MQTT session with {} (initConn -> {})", preflight.brokers, result));
        }
        return 1;
    }
    _ctx.logger->info("      publish Topic   --> {}", _ctx.upperConn->getPubTopic());
    _ctx.logger->info("      subscribe Topic --> {}", _ctx.upperConn->getSubTopic());

    _ctx.receiveQueue.init();
    _ctx.waitExecQueue.init();
    _publisher.init();
    _ctx.waitingLimit->init();

    openStore(_ctx, _publisher, _answers);
    startStats();
    _intake.setState(Intake::State::Open);
    _ctx.upperConn->setReceiver(receiveCallback);
    return 0;
}

// Waiting are the commands not yet started; a periodic one between its runs is not.
void dez_cmd::startStats() {
    auto waiting = [this] {
        return static_cast<uint64_t>(_ctx.receiveQueue.size() + _ctx.waitExecQueue.oneShotCount() + _ctx.workers->waiting());
    };
    _ctx.stats.start(
        *_ctx.setting, _ctx.logger,
        // The pool's own bound, which a reload may change.
        [this, waiting] {
            return stats::StatsReporter::Gauges{
                _ctx.waitExecQueue.periodicCount(), waiting(), static_cast<uint64_t>(std::max(0, _ctx.workers->busy())),
                static_cast<uint64_t>(std::max(1, _ctx.workers->maxWorkers()))};
        },
        waiting);
}

void dez_cmd::displaySettings() {
    _ctx.logger->debug("");
    _ctx.logger->debug("-----------------------------------------");
    _ctx.logger->debug(DEZ_AT("  in initMain : Display Setting Data >>>"));
    for (const auto& line : data::settingsDisplayLines(*_ctx.setting)) {
        _ctx.logger->log(line.level, "{}", line.text);
    }
    // Settings beyond the block above, in a block of their own so that the block stays as
    // readers of the log know it.
    _ctx.logger->debug("{}", data::OTHER_SETTINGS_HEADER);
    for (const auto& line : data::otherSettingsLines(*_ctx.setting)) {
        _ctx.logger->debug("{}", line);
    }
}

void dez_cmd::reportSettingsFile() {
    const std::string& path = _ctx.setting->getSettingFilePath();
    for (const auto& ignored : _ctx.setting->getIgnoredSettings()) {
        if (ignored.defaultUsed.empty()) {
            _ctx.logger->warn(DEZ_AT("  settings file {} : \"{}\" ignored : {}"), path, ignored.key,
                          ignored.reason);
        } else {
            _ctx.logger->warn(DEZ_AT("  settings file {} : \"{}\" {} : using the default {}"), path,
                          ignored.key, ignored.reason, ignored.defaultUsed);
        }
    }
    if (!_ctx.defaultsNote.empty()) {
        _ctx.logger->error(DEZ_AT("  {}"), _ctx.defaultsNote);
        _ctx.systemd.status(_ctx.defaultsNote);
    }
    _ctx.logger->flush();
}

void dez_cmd::startMain() { _loop.run(); }

void dez_cmd::finishWork() {
    // The door closes first: each command the broker hands over until it confirms is answered
    // (the intake is stopping), and none is taken in and dropped after.
    if (_ctx.upperConn != nullptr && !_ctx.upperConn->stopIntake(UNSUBSCRIBE_TIMEOUT)) {
        _ctx.logger->warn(DEZ_AT("    unsubscribe : no answer from the broker within {} ms : commands may still come"),
                          UNSUBSCRIBE_TIMEOUT.count());
        _ctx.logger->flush();
    }
    const Clock::time_point deadline = Clock::now() + WORKER_STOP_TIMEOUT;
    // The pool's drop handlers answer the commands that waited for a thread.
    _ctx.workers->stop();
    _loop.answerUntaken();
    for (ctrl::ExecuteData& entry : _ctx.waitExecQueue.takeUnstarted()) {
        _answers.fail(ctrl::Answers::End::unstarted, entry.command, entry.record, &entry.answer);
    }
    for (ctrl::ExecuteData& entry : _ctx.waitExecQueue.takeStopped()) {
        _answers.fail(ctrl::Answers::End::unstarted, entry.command, entry.record, &entry.answer);
    }
    _leftAtStop = _publisher.publishStopReplies(deadline);
    // In slices, so that the replies to commands arriving meanwhile go out as they come
    // instead of in one burst at the end.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (_ctx.workers->waitIdle(std::clamp(left, std::chrono::milliseconds(0), STOP_PUBLISH_SLICE))) {
            break;
        }
        _publisher.publishPending();
        if (Clock::now() >= deadline) {
            _runningAtStop = _ctx.workers->running();
            break;
        }
    }
    // From here on a message is answered straight into the layer's outbox, whose closing flush
    // sends it; what the layer cannot take is counted.
    _intake.setState(Intake::State::Closed);
    // Results of the commands that ended during the wait, and the replies to the commands
    // that arrived during it.
    _publisher.publishPending();
    stopStoreSending(_ctx, Clock::now() + STORE_STOP_TIMEOUT);
    _publisher.setOpen(false);
}

// After the MQTT session has closed, so that what arrived up to its end is counted.
void dez_cmd::reportLeftWork() {
    const std::size_t neverStarted = _leftAtStop + _intake.notTaken();
    // Only a command cut off while running is news for the journal; commands not yet started
    // (an unanswered hello among them) are part of any stop.
    const spdlog::source_loc where = _runningAtStop > 0 ? spdlog::source_loc{} : proc::LogFile::ROUTINE;
    _ctx.logger->log(where,
                 neverStarted + static_cast<std::size_t>(_runningAtStop) == 0 ? spdlog::level::info
                                                                               : spdlog::level::warn,
                 DEZ_AT("    left at stop : never started -> {} : still running -> {}"), neverStarted,
                 _runningAtStop);
    // What the layer acknowledged to the broker after the stop's last publish: answered all the
    // same, and what of it could not be sent before the session closed.
    const conn::UpperConnectionManager::StopReplies replies = conn::UpperConnectionManager::stopReplies();
    if (replies.handed != 0) {
        _ctx.logger->log(replies.unsent == 0 ? spdlog::level::info : spdlog::level::warn,
                         DEZ_AT("    acknowledged and answered at stop -> {} : not sent within the stop's bound -> {}"),
                         replies.handed, replies.unsent);
    }
    _ctx.logger->flush();
}

void dez_cmd::releaseObjects(bool afterRun) {
    delete _ctx.upperConn;
    _ctx.upperConn = nullptr;
    closeStore(_ctx);
    if (afterRun) {
        reportLeftWork();
    }
    // Workers read the settings, the output queue and the logger; none of them may go
    // while a worker still runs.
    if (_ctx.workers && !_ctx.workers->waitIdle(std::chrono::milliseconds(0))) {
        _lateWorkers = true;
        if (_ctx.logger) {
            _ctx.logger->warn(DEZ_AT("    {} worker(s) still running : leaving their objects alive"),
                          _ctx.workers->running());
            _ctx.logger->flush();
        }
        return;
    }
    data::SettingData::deleteInstance();
    _ctx.setting = nullptr;
}

void dez_cmd::deleteObjects() {
    _ctx.systemd.stopping("stopping");
    if (_ctx.logger) {
        _ctx.logger->info(DEZ_AT("    delete objects"));
        _ctx.logger->flush();
    }
    finishWork();
    _ctx.stats.reportAtStop();
    releaseObjects(true);
}

void dez_cmd::deleteObjectsOnFailure() {
    _ctx.systemd.stopping(_startFailure.empty() ? "stopping: the start failed" : "start failed: " + _startFailure);
    if (_ctx.logger) {
        _ctx.logger->info(DEZ_AT("    Failed : delete objects"));
        _ctx.logger->flush();
    }
    releaseObjects(false);
}

bool dez_cmd::stopPending() const {
    pollfd stop{_ctx.wait.stopDescriptor(), POLLIN, 0};
    return stop.fd >= 0 && poll(&stop, 1, 0) == 1;
}

}  // namespace orvvpp::app
