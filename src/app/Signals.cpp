// The daemon's signals, recorded by their handlers and served by the main thread.
#include "app/Signals.h"

#include <csignal>

#include "wire/LogLocation.h"

namespace orvvpp::app {

// Holds only the latest SIGINT or SIGTERM: a second one before the main thread reads it overwrites
// the first.
std::atomic<int> g_receivedSignal{0};
// Repeats of one signal before the main thread reads the bits merge into one bit, so they are
// served once.
std::atomic<unsigned> g_servedSignals{0};

namespace {

// On Linux each of these numbers is below the width of unsigned, so `1u << number` fits.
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

// fetch_or, not a plain store, so that handlers running at once keep each other's bits.
void servedSignalHandler(int signalNumber) { g_servedSignals.fetch_or(1u << signalNumber); }

void Signals::installHandlers() {
    if (std::signal(SIGINT, signalHandler) == SIG_ERR) {
        _ctx.logger->error(DEZ_AT("  Error: set signal handler : signal -> SIGINT({})"), SIGINT);
        _ctx.logger->flush();
    }
    if (std::signal(SIGTERM, signalHandler) == SIG_ERR) {
        _ctx.logger->error(DEZ_AT("  Error: set signal handler : signal -> SIGTERM({})"), SIGTERM);
        _ctx.logger->flush();
    }
    // Without these, SIGHUP (a logrotate postrotate) or SIGUSR1 would end the daemon, and
    // systemd counts an end by SIGHUP as a clean exit that Restart=on-failure leaves be.
    for (const int served : SERVED_SIGNALS) {
        if (std::signal(served, servedSignalHandler) == SIG_ERR) {
            _ctx.logger->error(DEZ_AT("  Error: set signal handler : signal -> {}({})"), signalName(served),
                           served);
            _ctx.logger->flush();
        }
    }
}

// Stores only the first stop signal, because stopRequested reads pending signals only while
// `_stopSignal` is still 0. The logger check covers a call made before createLogger set it up.
void Signals::receiveSignal(int32_t signalNumber) {
    if (_ctx.logger) {
        _ctx.logger->info(DEZ_AT("    receive signal -> {}"), signalNumber);
        _ctx.logger->flush();
    }
    _stopSignal.store(signalNumber);
}

void Signals::serveSignal(int signalNumber) {
    if (signalNumber == SIGUSR1) {
        _ctx.logger->info(DEZ_AT("    receive signal -> {} (SIGUSR1) : statistics : {}"), signalNumber,
                      _ctx.stats.figuresLine());
        _ctx.logger->flush();
        return;
    }
    if (signalNumber == SIGUSR2) {
        reopenLog(signalNumber, "");
        return;
    }
    if (signalNumber != SIGHUP) {
        _ctx.logger->info(DEZ_AT("    receive signal -> {} ({}) : ignored"), signalNumber,
                      signalName(signalNumber));
        _ctx.logger->flush();
        return;
    }
    // The log is reopened before the reload, so that the reload's lines go to the new file.
    reopenLog(signalNumber, "; reloading the settings");
    _reload.run();
}

// If the reopen fails, logging goes on into the file that is already open.
void Signals::reopenLog(int signalNumber, const char* then) {
    std::string error;
    if (_ctx.logFile.reopen(error)) {
        _ctx.logger->info(DEZ_AT("    receive signal -> {} ({}) : log file {} reopened{}"), signalNumber,
                          signalName(signalNumber), _ctx.logFile.path(), then);
    } else {
        _ctx.logger->error(DEZ_AT("    receive signal -> {} ({}) : cannot reopen the log file {} : {} : "
                       "writing on to the open one"),
                       signalNumber, signalName(signalNumber), _ctx.logFile.path(), error);
    }
    _ctx.logger->flush();
}

// exchange(0) clears the bits it reads, so each recorded signal is served once. They are served in
// the order of SERVED_SIGNALS, whatever order they came in.
bool Signals::stopRequested() {
    const unsigned served = g_servedSignals.exchange(0);
    for (const int signalNumber : SERVED_SIGNALS) {
        if ((served & (1u << signalNumber)) != 0) {
            serveSignal(signalNumber);
        }
    }
    // Runs on every pass, so a reload waiting for its new connection is answered even when no
    // signal came.
    _reload.poll();
    // Once a stop is recorded, later stop signals stay unread in g_receivedSignal.
    if (_stopSignal.load() == 0) {
        const int pending = g_receivedSignal.exchange(0);
        if (pending != 0) {
            receiveSignal(pending);
        }
    }
    return _stopSignal.load() != 0;
}

}  // namespace orvvpp::app
