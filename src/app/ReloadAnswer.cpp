// The reload's requests and answers (`vppcmd --reload PID` and the daemon's side); main thread.
#include "app/ReloadAnswer.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "proc/AtomicFile.h"

namespace orvvpp::app {

namespace {

// A request and its answer carry the helper's process id.
constexpr const char REQUEST_PREFIX[] = "reload-request.";
// The answer file carries the helper's process id too, so each helper waits on its own file and
// two helpers waiting at once never read each other's answer.
constexpr const char ANSWER_PREFIX[] = "reload-answer.";
// How often the helper looks for its answer: with the 60 s bound, at most about 3000 looks.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);

// An empty suffix is refused, so a bare "reload-request." is no request; the cast to unsigned char
// keeps std::isdigit defined for bytes above 127.
bool isNumber(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

constexpr const char LINK_PREFIX[] = "applied, ";

// "applied", "applied, connection ...: why" (`link`) or "refused: why"; false while there is
// none.
bool readAnswer(const std::string& path, bool& applied, std::string& refused, std::string& link) {
    std::ifstream in(path);
    std::string line;
    // A file that is not there yet, or has no line, counts as no answer, and the helper polls on.
    if (!std::getline(in, line)) {
        return false;
    }
    // `rfind(..., 0) == 0` is a starts-with test: "applied, connection failed: x" gives applied
    // true and link "connection failed: x".
    const bool withLink = line.rfind(LINK_PREFIX, 0) == 0;
    applied = line == "applied" || withLink;
    link = withLink ? line.substr(std::strlen(LINK_PREFIX)) : std::string();
    // Nine is the length of "refused: "; without that prefix the whole line is kept, and callers
    // read `refused` only when `applied` is false.
    refused = line.rfind("refused: ", 0) == 0 ? line.substr(9) : line;
    return true;
}

}  // namespace

// $RUNTIME_DIRECTORY may name several folders joined by ':'; "a:b" gives "a", and with no ':' find
// returns npos, so the whole value is kept.
std::string reloadAnswerFolder() {
    const char* value = std::getenv("RUNTIME_DIRECTORY");
    const std::string folders = value != nullptr ? value : "";
    return folders.substr(0, folders.find(':'));
}

// Only the id suffixes are collected, and no file is removed here: answerReloadRequests removes
// each request once it is answered. "reload-request.4711" gives "4711", while "." and ".." never
// match.
std::vector<std::string> takeReloadRequests(const std::string& folder) {
    std::vector<std::string> requests;
    DIR* dir = folder.empty() ? nullptr : ::opendir(folder.c_str());
    if (dir == nullptr) {
        return requests;
    }
    const std::size_t prefix = std::strlen(REQUEST_PREFIX);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix, REQUEST_PREFIX) == 0 && isNumber(name.substr(prefix))) {
            requests.push_back(name.substr(prefix));
        }
    }
    ::closedir(dir);
    return requests;
}

bool answerReloadRequests(const std::string& folder, const std::vector<std::string>& requests,
                          const std::string& refused, std::string& error, const std::string& link) {
    // A refusal wins over `link`, so a refused reload never reports a connection.
    const std::string text = !refused.empty() ? "refused: " + refused + "\n"
                             : link.empty()   ? std::string("applied\n")
                                              : LINK_PREFIX + link + "\n";
    bool ok = true;
    for (const auto& request : requests) {
        // The answer whole before the request goes, so that a waiting helper reads all of it.
        std::string why;
        // A failed write does not stop the other answers; `error` keeps the reason of the last one
        // that failed.
        if (!proc::writeFileAtomically(folder + "/" + ANSWER_PREFIX + request, text, why)) {
            error = why;
            ok = false;
        }
        ::unlink((folder + "/" + REQUEST_PREFIX + request).c_str());
    }
    return ok;
}

// The request file is made before SIGHUP, so the reload that the signal starts already sees the
// request when it takes the waiting requests.
int reloadAndWait(pid_t pid, std::ostream& err) {
    const std::string folder = reloadAnswerFolder();
    if (folder.empty()) {
        // The reload is still asked for; only its answer cannot be awaited.
        err << "vppcmd: RUNTIME_DIRECTORY is not set: SIGHUP sent without waiting for the answer\n";
        if (::kill(pid, SIGHUP) != 0) {
            err << "vppcmd: cannot send SIGHUP to " << pid << ": " << std::strerror(errno) << "\n";
        }
        // Status 1 even though the signal went out, since nothing could confirm the reload.
        return 1;
    }
    const std::string me = std::to_string(::getpid());
    const std::string request = folder + "/" + REQUEST_PREFIX + me;
    const std::string answer = folder + "/" + ANSWER_PREFIX + me;
    ::unlink(answer.c_str());  // one left by an earlier process of this id
    // The file stays empty: its name alone carries the request.
    const int fd = ::open(request.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        err << "vppcmd: cannot make the request " << request << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    ::close(fd);
    // Each failure after the request exists removes it, so a later reload does not answer a helper
    // that is gone.
    auto giveUp = [&request, &err](const std::string& why) {
        ::unlink(request.c_str());
        err << "vppcmd: " << why << "\n";
        return 1;
    };
    if (::kill(pid, SIGHUP) != 0) {
        return giveUp("cannot send SIGHUP to " + std::to_string(pid) + ": " + std::strerror(errno));
    }
    const auto deadline = std::chrono::steady_clock::now() + RELOAD_ANSWER_TIMEOUT;
    for (;;) {
        bool applied = false;
        std::string refused;
        std::string link;
        if (readAnswer(answer, applied, refused, link)) {
            ::unlink(answer.c_str());
            // "connection failed: ..." makes the exit status 1, while "connection unknown: ..." is
            // only reported and still gives 0.
            if (applied && link.rfind("connection failed: ", 0) == 0) {
                err << "vppcmd: reload applied, but the new broker " << link
                    << " (the daemon serves on and tries again)\n";
                return 1;
            }
            if (applied) {
                if (!link.empty()) {
                    err << "vppcmd: reload applied; new broker " << link << "\n";
                }
                return 0;
            }
            err << "vppcmd: reload refused: " << refused << "\n";
            return 1;
        }
        // Signal 0 only checks that the process exists; an error other than ESRCH, such as EPERM,
        // is not taken as the process being gone.
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            return giveUp("process " + std::to_string(pid) + " ended before it answered the reload");
        }
        // The answer is checked before the deadline, so an answer that comes on the last pass
        // still counts.
        if (std::chrono::steady_clock::now() >= deadline) {
            return giveUp("no answer to the reload from " + std::to_string(pid) + " within " +
                          std::to_string(RELOAD_ANSWER_TIMEOUT.count()) + " s");
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

}  // namespace orvvpp::app
