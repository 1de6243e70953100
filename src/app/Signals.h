// The daemon's signals: the handlers record them, the main thread acts on them (log reopen,
// reload, statistics line, stop). The handlers run on whatever thread the kernel picks; the
// rest runs on the main thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "app/AppContext.h"
#include "app/MainLoop.h"
#include "app/Reload.h"

namespace orvvpp::app {

// Owned by dez_cmd. _stopSignal is atomic; the rest is main-thread only.
class Signals : public SignalHooks {
public:
    Signals(AppContext& context, Reload& reload) : _ctx(context), _reload(reload) {}

    // Sets the handlers of SIGINT, SIGTERM and the served signals; a failure is logged.
    void installHandlers();
    bool stopRequested() override;
    // SIGHUP reopens the log file and reloads the settings, SIGUSR1 logs the statistics,
    // SIGUSR2 (logrotate's) only reopens the log file.
    void serveSignal(int signalNumber) override;
    void receiveSignal(int signalNumber) override;

private:
    // Reopens the log file; `then` ends the info line.
    void reopenLog(int signalNumber, const char* then);

    AppContext& _ctx;
    Reload& _reload;
    std::atomic<int32_t> _stopSignal{0};
};

// Signal number recorded by signalHandler; the main thread acts on it.
extern std::atomic<int> g_receivedSignal;
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free store");
// One bit (1 << number) per SIGHUP, SIGUSR1 or SIGUSR2 recorded by servedSignalHandler.
extern std::atomic<unsigned> g_servedSignals;
static_assert(std::atomic<unsigned>::is_always_lock_free, "the signal handler needs a lock-free store");

void signalHandler(int signalNumber);
// For SIGHUP, SIGUSR1 and SIGUSR2; used only when the main loop's wait could not be set up.
void servedSignalHandler(int signalNumber);

}  // namespace orvvpp::app
