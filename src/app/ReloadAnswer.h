// The daemon's answer to a reload, for `vppcmd --reload PID`, which the unit's ExecReload runs:
// systemd 252 knows no reload of its own for Type=notify, and `systemctl reload` must return
// only once the reload was applied or refused. Main thread of either process.
//
// The helper leaves a request file in the answer folder, then sends SIGHUP; each reload takes
// the requests there when it begins, before it reads the settings, and answers each once it is
// done. A reload that took a request read the files after the request was made, so what was
// edited before `systemctl reload` is in it, whichever SIGHUP started it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace orvvpp::app {

// How long `--reload` waits for the answer: below systemd's default 90 s for ExecReload.
constexpr std::chrono::seconds RELOAD_ANSWER_TIMEOUT{60};

// The answer folder: the first of $RUNTIME_DIRECTORY (the unit's RuntimeDirectory); empty
// when unset, and then no request is made or answered.
std::string reloadAnswerFolder();

// The requests waiting in `folder` (none when it is empty or cannot be read).
std::vector<std::string> takeReloadRequests(const std::string& folder);
// Answers each of `requests`: applied when `refused` is empty, else refused with that reason.
// `link`, with an applied reload, tells what became of the new broker connection it began:
// "connection failed: WHY" or "connection unknown: WHY"; empty: connected, or none begun.
// False with the reason in `error` when an answer could not be written.
bool answerReloadRequests(const std::string& folder, const std::vector<std::string>& requests,
                          const std::string& refused, std::string& error, const std::string& link = "");

// Requests a reload of `pid`, sends it SIGHUP and waits, within RELOAD_ANSWER_TIMEOUT, for the
// answer. Returns the exit status: 0 applied, 1 refused, applied but its new broker connection
// failed, no answer or `pid` gone (each named on `err`).
int reloadAndWait(pid_t pid, std::ostream& err);

}  // namespace orvvpp::app
