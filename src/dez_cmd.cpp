// Start-up, signal handling and teardown of the application object.
#include "dez_cmd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

#include <spdlog/sinks/rotating_file_sink.h>

#include "LogLocation.h"
#include "SettingsDisplay.h"
#include "convert/ConvertOfLoggerXml.h"

namespace orvvpp {

// While this is null, receiveCallback drops whatever the MQTT library delivers.
dez_cmd* g_dezCmd = nullptr;
// The last signal caught, 0 for none. If two arrive before stopRequested polls, only the later one
// is kept, which still stops the loop.
std::atomic<int> g_receivedSignal{0};

void signalHandler(int signalNumber) {
    // Only a lock-free store: logging here could deadlock with the interrupted code.
    g_receivedSignal.store(signalNumber);
}

// A plain function, as setReceiver takes one. It is registered last in initMain, once the queues
// it feeds are ready.
void receiveCallback(const char* topic, const char* message) {
    if (g_dezCmd != nullptr) {
        g_dezCmd->receiveFromServer(topic, message);
    }
}

dez_cmd::dez_cmd(std::string settingFilePath) : _settingFilePath(std::move(settingFilePath)) {}

dez_cmd::~dez_cmd() = default;

// A failure to create the directory is ignored here. If the directory is still missing,
// rotating_logger_mt throws, and the reason goes to stderr because no logger exists yet. The name
// is dropped first because spdlog refuses to register a second logger under a name it already
// holds.
bool dez_cmd::createLogger() {
    const std::string path = _setting->getLogFilePath();
    const std::filesystem::path dir = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
    }
    try {
        spdlog::drop("dez");
        // Bounded to a usable size: a log_max_bytes of 0 becomes 1, and a negative log_counts
        // becomes 0.
        const auto maxBytes = static_cast<std::size_t>(std::max(1, _setting->getIntValue("log_max_bytes")));
        const auto counts = static_cast<std::size_t>(std::max(0, _setting->getIntValue("log_counts")));
        _logger = spdlog::rotating_logger_mt("dez", path, maxBytes, counts);
    } catch (const std::exception& e) {
        std::cerr << "vppcmd: cannot create log file " << path << ": " << e.what() << std::endl;
        return false;
    }
    // set_pattern applies to every registered logger, not only this one.
    spdlog::set_pattern("%Y-%m-%d %H:%M:%S %L : %v", spdlog::pattern_time_type::local);
    // The level is clamped to spdlog's levels: 9 becomes off, and -1 becomes trace (0).
    _logger->set_level(static_cast<spdlog::level::level_enum>(
        std::clamp(_setting->getLogLevel(), 0, static_cast<int32_t>(spdlog::level::off))));
    return true;
}

// Returns 0 when the application is ready and 1 when it is not. The settings come first because
// the logger's path and sizes come from them. The queues, the waiting limit and intake are set up
// only after the broker accepts the connection, and the receiver is set last so that the first
// message finds them ready.
uint32_t dez_cmd::initMain() {
    data::SettingData::createInstance(_settingFilePath);
    _setting = data::SettingData::getInstance();

    if (!createLogger()) {
        return 1;
    }
    _workers = std::make_unique<WorkerPool>(_setting->getIntValue("max_workers"), _logger);
    _waitingLimit = std::make_unique<ctrl::WaitingLimit>(_setting->getIntValue("max_waiting"));
    // While this is still the only thread: the MQTT library starts its own in initConn.
    cnvt::ConvertOfLoggerXml::useRequestIdLocale();
    _logger->info("===========================================");
    _logger->info("[{}:{}]  Start DEZ Application.", DEZ_LOC);
    _logger->flush();

    // The handlers are installed after the logger exists so that a failure can be logged. A
    // failure is only logged, and start-up goes on.
    if (std::signal(SIGINT, signalHandler) == SIG_ERR) {
        _logger->error("[{}:{}]  Error: set signal handler : signal -> SIGINT({})", DEZ_LOC, SIGINT);
        _logger->flush();
    }
    if (std::signal(SIGTERM, signalHandler) == SIG_ERR) {
        _logger->error("[{}:{}]  Error: set signal handler : signal -> SIGTERM({})", DEZ_LOC, SIGTERM);
        _logger->flush();
    }
    // Still the only thread: the block that this sets is inherited by every later thread,
    // so the two signals reach the main loop's wait and nothing else. The handlers stay as
    // the way in should the wait be unavailable.
    if (!_wait.open()) {
        _logger->error("[{}:{}]  Error: set up the main loop's wait : {} : polling for signals instead", DEZ_LOC,
                       std::strerror(errno));
        _logger->flush();
    }
    // Read once here; this function does not read it again.
    _wakeOnMessage = _setting->getBoolValue("wake_on_message");

    _upperConn = new conn::UpperConnectionManager();
    displaySettings();

    _logger->debug("-----------------------------------------\n");
    _logger->debug("     in initMain : MQTT connect status >>>");
    _logger->debug("       connect status  -> {}", _upperConn->getConnectStatus());
    _logger->debug("       status (stage)  -> {}", _upperConn->getStatus());
    _logger->info("-----------------------------------------\n");
    _logger->flush();

    _systemd.status("connecting to the MQTT broker");
    _logger->debug("    Start MQTT Connect >>>");
    const int32_t result = _upperConn->initConn();
    _logger->info("    initConn : MQTT Connect -> {} ({})", result == 0 ? "success" : "failed", result);
    // A failed connect returns before any queue is set up or intake is opened.
    if (result != 0) {
        _logger->flush();
        return 1;
    }
    _logger->info("      publish Topic   --> {}", _upperConn->getPubTopic());
    _logger->info("      subscribe Topic --> {}", _upperConn->getSubTopic());

    _receiveQueue.init();
    _waitExecQueue.init();
    _executeQueue.init();
    _outputQueue.init();
    _waitingLimit->init();

    setAccepting(true);
    _upperConn->setReceiver(receiveCallback);
    return 0;
}

void dez_cmd::displaySettings() {
    _logger->debug("");
    _logger->debug("-----------------------------------------");
    _logger->debug("[{}:{}]  in initMain : Display Setting Data >>>", DEZ_LOC);
    for (const auto& line : settingsDisplayLines(*_setting)) {
        _logger->log(line.level, "{}", line.text);
    }
}

// The logger may be absent when a signal comes before or without createLogger. The stop itself is
// recorded either way.
void dez_cmd::receiveSignal(int32_t signalNumber) {
    if (_logger) {
        _logger->info("[{}:{}]    receive signal -> {}", DEZ_LOC, signalNumber);
        _logger->flush();
    }
    _stopSignal.store(signalNumber);
}

// Moves a pending signal from the handler's atomic into _stopSignal, once. For example, SIGTERM
// stores 15; the exchange returns 15 and leaves 0, the signal is logged, and the call returns
// true. Signals that come after a stop is recorded stay in g_receivedSignal unlogged.
bool dez_cmd::stopRequested() {
    if (_stopSignal.load() == 0) {
        const int pending = g_receivedSignal.exchange(0);
        if (pending != 0) {
            receiveSignal(pending);
        }
    }
    return _stopSignal.load() != 0;
}

void dez_cmd::setAccepting(bool accepting) {
    std::lock_guard<std::mutex> lock(_intakeMutex);
    _accepting = accepting;
}

void dez_cmd::finishWork() {
    // Counts as never started what the pool gave up at stop, what is still in the receive queue
    // and the one-shot entries waiting to run.
    _leftAtStop = _workers->stop() + _receiveQueue.size() + _waitExecQueue.oneShotCount();
    // The running count is recorded only when the wait timed out; otherwise it stays as it was.
    if (!_workers->waitIdle(WORKER_STOP_TIMEOUT)) {
        _runningAtStop = _workers->running();
    }
    // Results of the commands that ended during the wait too.
    publishPass();
    setPublishing(false);
}

// After the MQTT session has closed, so that what arrived up to its end is counted.
void dez_cmd::reportLeftWork() {
    // Read under the same mutex that setAccepting uses, so the count is not read while intake
    // changes.
    std::size_t notTaken = 0;
    {
        std::lock_guard<std::mutex> lock(_intakeMutex);
        notTaken = _notTaken;
    }
    const std::size_t neverStarted = _leftAtStop + notTaken;
    // Logged as info only when nothing was left behind; for example, 0 never started and 0 running
    // gives info, and anything else gives warn.
    _logger->log(neverStarted + static_cast<std::size_t>(_runningAtStop) == 0 ? spdlog::level::info
                                                                               : spdlog::level::warn,
                 "[{}:{}]    left at stop : never started -> {} : still running -> {}", DEZ_LOC, neverStarted,
                 _runningAtStop);
    _logger->flush();
}

void dez_cmd::releaseObjects(bool afterRun) {
    // Deleted first, so that the MQTT session has ended before reportLeftWork counts what arrived.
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
            _logger->warn("[{}:{}]    {} worker(s) still running : leaving their objects alive", DEZ_LOC,
                          _workers->running());
            _logger->flush();
        }
        return;
    }
    data::SettingData::deleteInstance();
    _setting = nullptr;
}

// The normal stop: work is finished and published before the objects go.
void dez_cmd::deleteObjects() {
    _systemd.stopping("stopping");
    if (_logger) {
        _logger->info("[{}:{}]    delete objects", DEZ_LOC);
        _logger->flush();
    }
    finishWork();
    releaseObjects(true);
}

// Skips finishWork and the left-work report, and goes straight to releasing the objects.
void dez_cmd::deleteObjectsOnFailure() {
    _systemd.stopping("stopping: the start failed");
    if (_logger) {
        _logger->info("[{}:{}]    Failed : delete objects", DEZ_LOC);
        _logger->flush();
    }
    releaseObjects(false);
}

}  // namespace orvvpp
