// A command run through the shell, its standard output read back; any thread.
#include "proc/ShellCommand.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>

// Passed to posix_spawn so the shell inherits this process's environment.
extern char** environ;

namespace orvvpp::proc {

bool runShell(const char* command, std::string& output, int& status) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of other children. The dup2 onto the child's standard
    // output gives it a copy without that flag.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    sigset_t mask;
    // A null set only reads the calling thread's mask. The served signals are then removed, so the
    // shell does not inherit them blocked from the main thread's setup.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (const int served : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) {
        sigdelset(&mask, served);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    char shell[] = "sh";
    char option[] = "-c";
    char* argv[] = {shell, option, const_cast<char*>(command), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
    // Just after these clean-ups the parent closes its write end, so the read loop reaches end of
    // file once the shell and everything it started close their standard output.
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The shell's wait status, as pclose gives it: -1 when it cannot be had.
    const auto reap = [pid, &status] {
        int waited = 0;
        // A wait interrupted by a signal is retried; any other failure leaves status at -1.
        while (waitpid(pid, &waited, 0) < 0) {
            if (errno != EINTR) {
                status = -1;
                return;
            }
        }
        status = waited;
    };
    // When the spawn fails there is no child to reap, and `status` is left untouched.
    FILE* fp = spawned == 0 ? fdopen(fds[0], "r") : nullptr;
    if (fp == nullptr) {
        ::close(fds[0]);
        if (spawned == 0) {
            reap();
        }
        return false;
    }
    // The holder's release closes the stream and records the shell's wait status.
    std::shared_ptr<FILE> stream(fp, [&reap](FILE* f) {
        fclose(f);
        reap();
    });
    // A line longer than 255 bytes arrives in several pieces, appended in order, so the output
    // stays whole. It is appended to what `output` already holds.
    char buffer[256];
    while (!feof(stream.get())) {
        if (fgets(buffer, sizeof(buffer), stream.get()) != nullptr) {
            output += buffer;
        } else if (ferror(stream.get())) {
            break;
        }
    }
    // Releasing the stream runs the deleter, so `status` is set before true is returned.
    stream.reset();
    return true;
}

}  // namespace orvvpp::proc
