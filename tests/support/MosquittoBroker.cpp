// Starting, restarting and stopping a private mosquitto for the tests.
#include "MosquittoBroker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <thread>

// The process environment, handed to posix_spawn so the broker gets the same variables as the
// tests.
extern char** environ;

namespace vppcmd_test {

namespace {

constexpr const char* MOSQUITTO = "/usr/sbin/mosquitto";
constexpr auto START_TIMEOUT = std::chrono::seconds(10);
constexpr auto STOP_TIMEOUT = std::chrono::seconds(5);

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Run as root, mosquitto would switch to its own user before reading the TLS files in our
// private folder; naming the current user keeps it as it is.
std::string currentUser() {
    const passwd* pw = getpwuid(geteuid());
    // Without a password entry for the effective uid, "root" is named.
    return pw != nullptr ? pw->pw_name : "root";
}

std::string brokerConfig(int port, const std::string& listenerOptions, bool allowAnonymous) {
    return "listener " + std::to_string(port) + " 127.0.0.1\n" + listenerOptions + "allow_anonymous " +
           (allowAnonymous ? "true" : "false") + "\n"
           "user " + currentUser() + "\n"
           "log_dest stderr\n"
           "log_type all\n";
}

}  // namespace

int freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        throw std::runtime_error("cannot find a free loopback port");
    }
    // The probe socket is closed so that the broker can bind the port it found.
    close(fd);
    return ntohs(addr.sin_port);
}

MosquittoBroker::MosquittoBroker() : MosquittoBroker(Options{}) {}

MosquittoBroker::MosquittoBroker(const Options& options) : _port(freeLoopbackPort()) {
    if (options.persistent) {
        // Sessions are saved in the broker's own temporary folder, so a stop() followed by start()
        // finds them again.
        _extra = "persistence true\npersistence_location " + _dir.path() + "/\n";
    }
    writeConfig();
    _logPath = _dir.path() + "/mosquitto.log";
    start();
}

MosquittoBroker::MosquittoBroker(const Acl& acl) : _port(freeLoopbackPort()) {
    // The rules go to a file in the temporary folder; the path write() returns becomes the
    // acl_file value.
    _extra = "acl_file " + _dir.write("acl", acl.rules) + "\n";
    writeConfig();
    _logPath = _dir.path() + "/mosquitto.log";
    start();
}

MosquittoBroker::MosquittoBroker(const TlsFiles& tls) : _port(freeLoopbackPort()), _tls(true) {
    setTlsFiles(tls);
    _logPath = _dir.path() + "/mosquitto.log";
    start();
}

void MosquittoBroker::writeConfig() {
    // Rewritten whole each time, so a setting changed later reaches the file before the next
    // start().
    _configPath = _dir.write("mosquitto.conf", brokerConfig(_port, _listenerOptions, _allowAnonymous) + _extra);
}

void MosquittoBroker::setAnonymousAllowed(bool allowed) {
    _allowAnonymous = allowed;
    writeConfig();
}

void MosquittoBroker::setTlsFiles(const TlsFiles& tls) {
    _listenerOptions = "cafile " + tls.caFile + "\ncertfile " + tls.certFile + "\nkeyfile " + tls.keyFile + "\n" +
                       (tls.requireClientCertificate ? "require_certificate true\n" : "");
    writeConfig();
}

MosquittoBroker::~MosquittoBroker() {
    if (_pid > 0) {
        // The broker is resumed, killed and reaped so that no zombie process outlives the object.
        kill(_pid, SIGCONT);
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
    }
}

std::string MosquittoBroker::uri() const {
    return std::string(_tls ? "ssl" : "tcp") + "://127.0.0.1:" + std::to_string(_port);
}

void MosquittoBroker::start() {
    // A running broker is left as it is.
    if (_pid > 0) {
        return;
    }
    // Under qemu-user a child forked from a process with threads now and then hangs before its
    // exec (the emulator's own locks are copied held): such a child neither runs nor ends, and
    // is tried once more. A broker that starts and fails still fails at once.
    for (int attempt = 1;; ++attempt) {
        spawn();
        // Polls until the process has exited or a connect to its port succeeds; false only when
        // the 10 s pass with neither.
        const bool up = waitFor([this] { return hasExited() || acceptsConnections(); }, START_TIMEOUT);
        if (up && _pid > 0) {
            return;
        }
        // A child still there after 10 s that wrote nothing to the log never reached mosquitto; an
        // exited broker, or a running one that logged, fails at once.
        const bool hung = !up && _pid > 0 && log().size() == _logSizeAtSpawn;
        // One retry only: a second hang throws like any other failure.
        if (hung && attempt < 2) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
            _pid = -1;
            continue;
        }
        // stop() ends a broker that runs but never accepted; for an exited one it does nothing,
        // since hasExited() already cleared `_pid`.
        stop();
        throw std::runtime_error("mosquitto did not come up on port " + std::to_string(_port) + ":\n" + log());
    }
}

void MosquittoBroker::spawn() {
    // Remembered so start() can tell whether this child wrote anything.
    _logSizeAtSpawn = log().size();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Append mode keeps the output of earlier runs after a restart; stderr is then pointed at the
    // same file.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, _logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    char* const argv[] = {const_cast<char*>(MOSQUITTO), const_cast<char*>("-c"), _configPath.data(), nullptr};
    const int rc = posix_spawn(&_pid, MOSQUITTO, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // Cleared so running() and the destructor do not act on a process that was never started.
        _pid = -1;
        throw std::runtime_error("cannot start " + std::string(MOSQUITTO));
    }
}

void MosquittoBroker::pause() {
    if (_pid > 0) {
        kill(_pid, SIGSTOP);
    }
}

void MosquittoBroker::resume() {
    if (_pid > 0) {
        kill(_pid, SIGCONT);
    }
}

void MosquittoBroker::stop() {
    if (_pid <= 0) {
        return;
    }
    kill(_pid, SIGCONT);  // a frozen broker would not end on SIGTERM
    kill(_pid, SIGTERM);
    // hasExited() reaps the broker and clears `_pid` once it has ended.
    if (!waitFor([this] { return hasExited(); }, STOP_TIMEOUT)) {
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
        _pid = -1;
    }
}

bool MosquittoBroker::hasExited() {
    if (_pid <= 0) {
        return true;
    }
    // WNOHANG makes this a check that never blocks; clearing `_pid` keeps later signals from
    // reaching a reused process id.
    if (waitpid(_pid, nullptr, WNOHANG) == _pid) {
        _pid = -1;
        return true;
    }
    return false;
}

bool MosquittoBroker::acceptsConnections() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr = loopback(_port);
    // The probe connection is closed at once; a successful connect only shows that the port is
    // listening.
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

std::string MosquittoBroker::log() const { return readFile(_logPath); }

bool MosquittoBroker::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    // Rereads the whole log file on each poll.
    return waitFor([&] { return log().find(text) != std::string::npos; }, timeout);
}

}  // namespace vppcmd_test
