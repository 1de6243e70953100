// The status line that the parts of the application share; main thread.
#include "app/AppContext.h"

namespace orvvpp::app {

// While the link is down, or being made, that is what an operator needs to see first; while it
// is up, the daemon's own phase stands, and plain serving names the broker.
// Until a good reload the running settings are no longer those of the files, which is said after
// what the status shows otherwise, so that a lost link stays in sight.
std::string AppContext::statusText() const {
    const std::string storeFault = store ? store->fault() : std::string();
    std::string text = daemonStatus();
    if (!reloadRefused.empty()) {
        text = text.empty() ? reloadRefused : text + "; " + reloadRefused;
    }
    return storeFault.empty() ? text : text + "; " + storeFault;
}

std::string AppContext::daemonStatus() const {
    const std::string link = upperConn != nullptr ? upperConn->linkStatus() : std::string();
    const bool connected = link.rfind("serving", 0) == 0;
    if (link.empty() || (connected && phase != "serving")) {
        return phase;
    }
    if (!connected && !defaultsNote.empty()) {
        return defaultsNote + "; " + link;
    }
    // The counts once the main loop serves; before, the phase says what it waits for.
    return phase == servingStatus() ? link + "; " + stats.statusCounts() : link;
}

}  // namespace orvvpp::app
