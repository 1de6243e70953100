// Start-up, signal handling and teardown of the application object.
#include "app/dez_cmd.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <system_error>

#include "wire/LogLocation.h"
#include "app/StartCheck.h"
#include "data/SettingsDisplay.h"
#include "convert/ConvertOfLoggerXml.h"

namespace orvvpp::app {

dez_cmd* g_dezCmd = nullptr;
std::atomic<int> g_receivedSignal{0};
std::atomic<unsigned> g_servedSignals{0};

namespace {

constexpr int SERVED_SIGNALS[] = {SIGHUP, SIGUSR1, SIGUSR2};

const char* signalName(int signalNumber) {
    switch (signalNumber) {
    case SIGHUP:
        return "SIGHUP";
    case SIGUSR1:
        return "SIGUSR1";
    case SIGUSR2:
        return "SIGUSR2";
    default:
        return "?";
    }
}

}  // namespace

void signalHandler(int signalNumber) {
    // Only a lock-free store: logging here could deadlock with the interrupted code.
    g_receivedSignal.store(signalNumber);
}

void servedSignalHandler(int signalNumber) { g_servedSignals.fetch_or(1u << signalNumber); }

void receiveCallback(const char* topic, const char* message) {
    if (g_dezCmd != nullptr) {
        g_dezCmd->receiveFromServer(topic, message);
    }
}

dez_cmd::dez_cmd(std::string settingFilePath, std::string mqttConfigFile)
    : _settingFilePath(std::move(settingFilePath)), _mqttConfigFile(std::move(mqttConfigFile)) {}

dez_cmd::~dez_cmd() {
    // Before the members its drop handlers use go (declared after it).
    if (_workers) {
        _workers->stop();
    }
}

bool dez_cmd::createLogger() {
    const std::string path = _setting->getLogFilePath();
    try {
        const auto maxBytes = static_cast<std::size_t>(std::max(1, _setting->getIntValue("log_max_bytes")));
        const auto counts = static_cast<std::size_t>(std::max(0, _setting->getIntValue("log_counts")));
        _logger = _logFile.open(path, maxBytes, counts);
    } catch (const std::exception& e) {
        _startFailure = "cannot create log file " + path + ": " + e.what();
        std::cerr << "vppcmd: " << _startFailure << std::endl;
        return false;
    }
    _logFile.setLevel(static_cast<spdlog::level::level_enum>(
        std::clamp(_setting->getLogLevel(), 0, static_cast<int32_t>(spdlog::level::off))));
    return true;
}

void dez_cmd::failStart(const std::string& reason) {
    _startFailure = reason;
    _logger->error(DEZ_AT("  start failed : {}"), reason);
    _logger->flush();
    if (!_logFile.copiesToJournal()) {
        std::cerr << "vppcmd: start failed: " << reason << std::endl;
    }
}

uint32_t dez_cmd::initMain() {
    data::SettingData::createInstance(_settingFilePath);
    _setting = data::SettingData::getInstance();
    if (_setting->getFileResult() != data::SettingData::FILE_READ) {
        // A gateway far away must come up to be reachable at all, so the defaults run; but
        // loudly, in every place an operator looks.
        _defaultsNote = "running on built-in defaults: " + _setting->getSettingFilePath() + ": " +
                        _setting->getFileError();
    }

    const bool logged = createLogger();
    if (!_defaultsNote.empty() && (!logged || !_logFile.copiesToJournal())) {
        std::cerr << "vppcmd: " << _defaultsNote << std::endl;
    }
    if (!logged) {
        return 1;
    }
    _workers = std::make_unique<ctrl::WorkerPool>(_setting->getIntValue("max_workers"), _logger);
    _waitingLimit = std::make_unique<ctrl::WaitingLimit>(_setting->getIntValue("max_waiting"),
                                                         _setting->getIntValue("max_waiting_bytes"),
                                                         _setting->getIntValue("max_command_bytes"));
    // While this is still the only thread: the MQTT library starts its own in initConn.
    cnvt::ConvertOfLoggerXml::useRequestIdLocale();
    _logger->info("===========================================");
    _logger->info(DEZ_AT("  Start DEZ Application."));
    _logger->flush();
    reportSettingsFile();

    if (std::signal(SIGINT, signalHandler) == SIG_ERR) {
        _logger->error(DEZ_AT("  Error: set signal handler : signal -> SIGINT({})"), SIGINT);
        _logger->flush();
    }
    if (std::signal(SIGTERM, signalHandler) == SIG_ERR) {
        _logger->error(DEZ_AT("  Error: set signal handler : signal -> SIGTERM({})"), SIGTERM);
        _logger->flush();
    }
    // Without these, SIGHUP (a logrotate postrotate) or SIGUSR1 would end the daemon, and
    // systemd counts an end by SIGHUP as a clean exit that Restart=on-failure leaves be.
    for (const int served : SERVED_SIGNALS) {
        if (std::signal(served, servedSignalHandler) == SIG_ERR) {
            _logger->error(DEZ_AT("  Error: set signal handler : signal -> {}({})"), signalName(served),
                           served);
            _logger->flush();
        }
    }
    // Still the only thread: the block that this sets is inherited by every later thread,
    // so the served signals reach the main loop's wait and nothing else. The handlers stay as
    // the way in should the wait be unavailable.
    if (!_wait.open()) {
        _logger->error(DEZ_AT("  Error: set up the main loop's wait : {} : polling for signals instead"),
                       std::strerror(errno));
        _logger->flush();
    }
    _wakeOnMessage = _setting->getBoolValue("wake_on_message");

    _upperConn = new conn::UpperConnectionManager();
    displaySettings();

    _logger->debug("-----------------------------------------\n");
    _logger->debug("     in initMain : MQTT connect status >>>");
    _logger->debug("       connect status  -> {}", _upperConn->getConnectStatus());
    _logger->debug("       status (stage)  -> {}", _upperConn->getStatus());
    _logger->info("-----------------------------------------\n");
    _logger->flush();

    const MqttPreflight preflight = checkMqttBeforeStart(_mqttConfigFile);
    if (!preflight.tlsFileError.empty()) {
        failStart(preflight.tlsFileError);
        return 1;
    }
    _systemd.status("connecting to the MQTT broker");
    _logger->debug("    Start MQTT Connect >>>");
    _upperConn->setStopDescriptor(_wait.stopDescriptor());  // SIGTERM ends a long start
    rememberMqttFile();
    const int32_t result = _upperConn->initConn();
    _logger->info("    initConn : MQTT Connect -> {} ({})", result == 0 ? "success" : "failed", result);
    if (result != 0) {
        if (stopPending()) {
            _logger->info(DEZ_AT("  stopped by a signal while connecting"));
            _logger->flush();
        } else if (!preflight.configError.empty()) {
            failStart("MQTT layer: " + preflight.configError);
        } else {
            failStart(fmt::format("no MQTT session with {} (initConn -> {})", preflight.brokers, result));
        }
        return 1;
    }
    _logger->info("      publish Topic   --> {}", _upperConn->getPubTopic());
    _logger->info("      subscribe Topic --> {}", _upperConn->getSubTopic());

    _receiveQueue.init();
    _waitExecQueue.init();
    _executeQueue.init();
    _outputQueue.init();
    _waitingLimit->init();

    startStats();
    setIntake(Intake::Open);
    _upperConn->setReceiver(receiveCallback);
    return 0;
}

// Waiting are the commands not yet started; a periodic one between its runs is not.
void dez_cmd::startStats() {
    const auto maxWorkers = static_cast<uint64_t>(std::max(1, _setting->getIntValue("max_workers")));
    auto waiting = [this] {
        return static_cast<uint64_t>(_receiveQueue.size() + _waitExecQueue.oneShotCount() + _workers->waiting());
    };
    _stats.start(
        *_setting, _logger,
        [this, maxWorkers, waiting] {
            return stats::StatsReporter::Gauges{_waitExecQueue.periodicCount(), waiting(),
                                                static_cast<uint64_t>(std::max(0, _workers->busy())), maxWorkers};
        },
        waiting);
}

void dez_cmd::displaySettings() {
    _logger->debug("");
    _logger->debug("-----------------------------------------");
    _logger->debug(DEZ_AT("  in initMain : Display Setting Data >>>"));
    for (const auto& line : data::settingsDisplayLines(*_setting)) {
        _logger->log(line.level, "{}", line.text);
    }
    // Settings beyond the block above, in a block of their own so that the block stays as
    // readers of the log know it.
    _logger->debug("{}", data::OTHER_SETTINGS_HEADER);
    for (const auto& line : data::otherSettingsLines(*_setting)) {
        _logger->debug("{}", line);
    }
}

void dez_cmd::reportSettingsFile() {
    const std::string& path = _setting->getSettingFilePath();
    for (const auto& ignored : _setting->getIgnoredSettings()) {
        if (ignored.defaultUsed.empty()) {
            _logger->warn(DEZ_AT("  settings file {} : \"{}\" ignored : {}"), path, ignored.key,
                          ignored.reason);
        } else {
            _logger->warn(DEZ_AT("  settings file {} : \"{}\" {} : using the default {}"), path,
                          ignored.key, ignored.reason, ignored.defaultUsed);
        }
    }
    if (!_defaultsNote.empty()) {
        _logger->error(DEZ_AT("  {}"), _defaultsNote);
        _systemd.status(_defaultsNote);
    }
    _logger->flush();
}

std::string dez_cmd::servingStatus() const { return _defaultsNote.empty() ? "serving" : _defaultsNote; }

// While the link is down, or being made, that is what an operator needs to see first; while it
// is up, the daemon's own phase stands, and plain serving names the broker.
std::string dez_cmd::statusText() const {
    // Until a good reload: the running settings are no longer those of the files.
    if (!_reloadRefused.empty()) {
        return _reloadRefused;
    }
    const std::string link = _upperConn != nullptr ? _upperConn->linkStatus() : std::string();
    const bool connected = link.rfind("serving", 0) == 0;
    if (link.empty() || (connected && _phase != "serving")) {
        return _phase;
    }
    if (!connected && !_defaultsNote.empty()) {
        return _defaultsNote + "; " + link;
    }
    // The counts once the main loop serves; before, the phase says what it waits for.
    return _phase == servingStatus() ? link + "; " + _stats.statusCounts() : link;
}

void dez_cmd::receiveSignal(int32_t signalNumber) {
    if (_logger) {
        _logger->info(DEZ_AT("    receive signal -> {}"), signalNumber);
        _logger->flush();
    }
    _stopSignal.store(signalNumber);
}

void dez_cmd::serveSignal(int signalNumber) {
    if (signalNumber == SIGUSR1) {
        _logger->info(DEZ_AT("    receive signal -> {} (SIGUSR1) : statistics : {}"), signalNumber,
                      _stats.figuresLine());
        _logger->flush();
        return;
    }
    if (signalNumber != SIGHUP) {
        _logger->info(DEZ_AT("    receive signal -> {} ({}) : ignored"), signalNumber,
                      signalName(signalNumber));
        _logger->flush();
        return;
    }
    std::string error;
    if (_logFile.reopen(error)) {
        _logger->info(DEZ_AT("    receive signal -> {} (SIGHUP) : log file {} reopened; reloading the settings"),
                      signalNumber, _logFile.path());
    } else {
        _logger->error(DEZ_AT("    receive signal -> {} (SIGHUP) : cannot reopen the log file {} : {} : "
                              "writing on to the open one"),
                       signalNumber, _logFile.path(), error);
    }
    _logger->flush();
    reloadSettings();
}

bool dez_cmd::stopRequested() {
    const unsigned served = g_servedSignals.exchange(0);
    for (const int signalNumber : SERVED_SIGNALS) {
        if ((served & (1u << signalNumber)) != 0) {
            serveSignal(signalNumber);
        }
    }
    if (_stopSignal.load() == 0) {
        const int pending = g_receivedSignal.exchange(0);
        if (pending != 0) {
            receiveSignal(pending);
        }
    }
    return _stopSignal.load() != 0;
}

void dez_cmd::setIntake(Intake intake) {
    std::lock_guard<std::mutex> lock(_intakeMutex);
    _intake = intake;
}

void dez_cmd::finishWork() {
    const Clock::time_point deadline = Clock::now() + WORKER_STOP_TIMEOUT;
    // The pool's drop handlers answer the commands that waited for a thread.
    _workers->stop();
    for (std::string text = _receiveQueue.pop(); !text.empty(); text = _receiveQueue.pop()) {
        answerUnstarted(text, nullptr);
    }
    for (ctrl::ExecuteData& entry : _waitExecQueue.takeOneShots()) {
        answerUnstarted(entry.message, entry.parsed.get());
    }
    _leftAtStop = publishStopReplies(deadline);
    // In slices, so that the replies to commands arriving meanwhile go out as they come
    // instead of in one burst at the end.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (_workers->waitIdle(std::clamp(left, std::chrono::milliseconds(0), STOP_PUBLISH_SLICE))) {
            break;
        }
        publishPass();
        if (Clock::now() >= deadline) {
            _runningAtStop = _workers->running();
            break;
        }
    }
    // From here on a message cannot be answered before the session closes: it is counted.
    setIntake(Intake::Closed);
    // Results of the commands that ended during the wait, and the replies to the commands
    // that arrived during it.
    publishPass();
    setPublishing(false);
}

// After the MQTT session has closed, so that what arrived up to its end is counted.
void dez_cmd::reportLeftWork() {
    std::size_t notTaken = 0;
    {
        std::lock_guard<std::mutex> lock(_intakeMutex);
        notTaken = _notTaken;
    }
    const std::size_t neverStarted = _leftAtStop + notTaken;
    // Only a command cut off while running is news for the journal; commands not yet started
    // (an unanswered hello among them) are part of any stop.
    const spdlog::source_loc where = _runningAtStop > 0 ? spdlog::source_loc{} : proc::LogFile::ROUTINE;
    _logger->log(where,
                 neverStarted + static_cast<std::size_t>(_runningAtStop) == 0 ? spdlog::level::info
                                                                               : spdlog::level::warn,
                 DEZ_AT("    left at stop : never started -> {} : still running -> {}"), neverStarted,
                 _runningAtStop);
    _logger->flush();
}

void dez_cmd::releaseObjects(bool afterRun) {
    delete _upperConn;
    _upperConn = nullptr;
    if (afterRun) {
        reportLeftWork();
    }
    // Workers read the settings, the output queue and the logger; none of them may go
    // while a worker still runs.
    if (_workers && !_workers->waitIdle(std::chrono::milliseconds(0))) {
        _lateWorkers = true;
        if (_logger) {
            _logger->warn(DEZ_AT("    {} worker(s) still running : leaving their objects alive"),
                          _workers->running());
            _logger->flush();
        }
        return;
    }
    data::SettingData::deleteInstance();
    _setting = nullptr;
}

void dez_cmd::deleteObjects() {
    _systemd.stopping("stopping");
    if (_logger) {
        _logger->info(DEZ_AT("    delete objects"));
        _logger->flush();
    }
    finishWork();
    _stats.reportAtStop();
    releaseObjects(true);
}

void dez_cmd::deleteObjectsOnFailure() {
    _systemd.stopping(_startFailure.empty() ? "stopping: the start failed" : "start failed: " + _startFailure);
    if (_logger) {
        _logger->info(DEZ_AT("    Failed : delete objects"));
        _logger->flush();
    }
    releaseObjects(false);
}

bool dez_cmd::stopPending() const {
    pollfd stop{_wait.stopDescriptor(), POLLIN, 0};
    return stop.fd >= 0 && poll(&stop, 1, 0) == 1;
}

}  // namespace orvvpp::app
