// The start's check of libmosquitto against a listener of the layer's own; setup's thread (under apiMutex).
#include "mqttif_selftest.h"

#include "mqttif_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

namespace mqttif {

namespace {

// The verdict of the last check, read by the network thread and the status queries.
std::atomic<bool> forcesV311{false};
// Starts true, so DUP flags count as readable until a check shows otherwise; resetSelfTest
// restores this default.
std::atomic<bool> dupTrusted{true};
// Counts the setups whose check found at least one problem; only selfTestAtSetup raises it and
// only resetSelfTest clears it.
std::atomic<unsigned long long> failures{0};
std::mutex stateMutex;  // guards note and hook
std::string note;
// Copied under stateMutex by probeOnce and runSelfTest before use, so setSelfTestHook on another
// thread never changes it while a probe reads it.
SelfTestHook hook;

constexpr const char* PROBE_TOPIC = "mqttif/selftest";
// The two PUBLISH packets the listener sends carry these ids; probeMessage tells them apart only
// by mid.
constexpr int DUP_MID = 1;
constexpr int CLEAR_MID = 2;

// Owns at most one descriptor (-1 for none) and closes it once, on reset or destruction; copying
// is deleted so no descriptor is closed twice.
class Fd {
public:
    explicit Fd(int fd = -1) : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // A failed accept4 passes -1 here, which leaves the Fd empty, so exchange goes on polling the
    // listener for the next connection.
    void reset(int fd) {
        if (_fd >= 0) {
            ::close(_fd);
        }
        _fd = fd;
    }
    int get() const { return _fd; }

private:
    int _fd;
};

// The throw-away client's side: its log lines give the DUP flags, its messages their ids.
struct Probe {
    DupFlags flags;
    // Taken from the hook; empty means every log line is read for DUP flags.
    std::function<bool(const char*)> logLine;
    DupFlag dupSet = DupFlag::unknown;
    DupFlag dupClear = DupFlag::unknown;
    // exchange ends a DUP run once this reaches 2, one for each PUBLISH sent.
    int messages = 0;
};

void probeLog(mosquitto*, void* context, int, const char* line) {
    guarded("self-test log callback", [context, line] {
        auto* probe = static_cast<Probe*>(context);
        // A line reaches the DUP reader when no filter is set or the filter returns true.
        if (!probe->logLine || probe->logLine(line)) {
            probe->flags.noteLogLine(line);
        }
    });
}

void probeMessage(mosquitto*, void* context, const mosquitto_message* message) {
    guarded("self-test message callback", [context, message] {
        auto* probe = static_cast<Probe*>(context);
        const DupFlag flag = probe->flags.take(message->mid, message->topic != nullptr ? message->topic : "");
        (message->mid == DUP_MID ? probe->dupSet : probe->dupClear) = flag;
        ++probe->messages;
    });
}

// The protocol level byte of a CONNECT packet, 0 when it has none.
int levelOf(const std::string& connect) {
    // Skips the remaining-length bytes while their top bit is set, stopping by index 4. Example: a
    // one-byte length leaves at = 1, then at = 1 + 7 = 8, past the two-byte name length and the
    // four name bytes.
    std::size_t at = 1;
    while (at < connect.size() && at < 5 && (static_cast<unsigned char>(connect[at]) & 0x80) != 0) {
        ++at;
    }
    at += 1 + 6;  // the last length byte, "\0\4MQTT"
    // A packet too short to reach the level yields 0, which exchange treats as not MQTT 5.
    return at < connect.size() ? static_cast<unsigned char>(connect[at]) : 0;
}

// What one connect of the throw-away client showed.
struct Run {
    std::string error;    // why the run could not go on
    std::string connect;  // the CONNECT packet as the listener read it
    // With timedOut set, runSelfTest reports that the check could not run instead of naming
    // problems.
    bool timedOut = false;  // the budget ran out first: a busy machine, not a finding
    Probe probe;
};

// Serves the listener and the client on this thread until the CONNECT (and, with `dup`, both
// messages) came, or `deadline`.
void exchange(Run& run, mosquitto* client, int listener, bool dup, Clock::time_point deadline) {
    // Until a connection is accepted, slot 0 of the poll watches the listener instead of a peer.
    Fd peer;
    std::string in;
    bool answered = false;
    while (Clock::now() < deadline) {
        if (!run.connect.empty() && (!dup || run.probe.messages >= 2)) {
            return;
        }
        // With no client socket yet, only the listener side is polled.
        const int fd = mosquitto_socket(client);
        pollfd fds[2] = {{peer.get() >= 0 ? peer.get() : listener, POLLIN, 0},
                         {fd, static_cast<short>(POLLIN | (mosquitto_want_write(client) ? POLLOUT : 0)), 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The wait is clamped to 1–50 ms so the end condition and the deadline are looked at
        // often; a failed poll just loops again.
        if (poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(std::clamp<long long>(left, 1, 50))) < 0) {
            continue;
        }
        // No network thread exists here, so this loop drives the client's writes and reads itself.
        if ((fds[1].revents & POLLOUT) != 0) {
            mosquitto_loop_write(client, PACKETS_PER_WAKE);
        }
        if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            mosquitto_loop_read(client, PACKETS_PER_WAKE);
        }
        if (peer.get() < 0) {
            if ((fds[0].revents & POLLIN) != 0) {
                peer.reset(accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            }
            continue;
        }
        if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = recv(peer.get(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            run.error = n == 0 ? "the client closed its connection" : errorText(MOSQ_ERR_ERRNO);
            return;
        }
        in.append(buffer, static_cast<std::size_t>(n));
        // 0 means more bytes are needed; SIZE_MAX means the bytes cannot form a packet.
        const std::size_t length = wholePacket(in);
        if (length == SIZE_MAX) {
            run.error = "the client sent no readable packet";
            return;
        }
        // Before the answer, an incomplete packet erases nothing and waits; after it, whatever the
        // client sends is thrown away.
        if (length == 0 || answered) {
            in.erase(0, answered ? in.size() : 0);  // acknowledgements are not needed
            continue;
        }
        run.connect = in.substr(0, length);
        in.erase(0, length);
        answered = true;
        if (dup) {
            // The answer follows the level the client sent, so that it can read it.
            const bool v5 = levelOf(run.connect) == 5;
            std::string out = v5 ? std::string("\x20\x03\x00\x00\x00", 5) : std::string("\x20\x02\x00\x00", 4);
            // The CONNACK and both PUBLISH packets leave in one send, and a short send counts as a
            // failure.
            out += publishPacket(v5, true, DUP_MID, PROBE_TOPIC) + publishPacket(v5, false, CLEAR_MID, PROBE_TOPIC);
            if (send(peer.get(), out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
                run.error = "the listener could not answer";
                return;
            }
        }
    }
    // A DUP run that got its CONNECT but not both messages counts as timed out without an error
    // text.
    run.timedOut = run.connect.empty() || (dup && run.probe.messages < 2);
    if (run.connect.empty()) {
        run.error = "no CONNECT within the time";
    }
}

// One throw-away client, its protocol chosen as the session chooses its own, connecting to `port`.
void probeOnce(Run& run, const Config& config, bool v311, bool dup, int listener, int port,
               Clock::time_point deadline) {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        run.probe.logLine = hook.logLine;
    }
    // The clean-session argument mirrors the session's own choice so the CONNECT flags match what
    // the session would send.
    mosquitto* client = mosquitto_new("mqttif-selftest", !persistentSession(config), &run.probe);
    if (client == nullptr) {
        run.error = "cannot create a client";
        return;
    }
    mosquitto_log_callback_set(client, probeLog);
    mosquitto_message_callback_set(client, probeMessage);
    int rc = selectProtocol(client, v311, static_cast<std::uint32_t>(config.sessionExpiry), config.keepalive,
                            static_cast<std::uint32_t>(config.maxPacketSize));
    if (rc != MOSQ_ERR_SUCCESS) {
        run.error = "choosing the protocol failed (" + errorText(rc) + ")";
    } else if ((rc = mosquitto_connect_bind_async(client, "127.0.0.1", port, config.keepalive, nullptr)) !=
               MOSQ_ERR_SUCCESS) {
        run.error = "the connect failed (" + errorText(rc) + ")";
    } else {
        exchange(run, client, listener, dup, deadline);
    }
    // Reached on every path once the client exists, including a failed protocol choice or connect.
    mosquitto_destroy(client);
}

}  // namespace

void setSelfTestHook(SelfTestHook newHook) {
    std::lock_guard<std::mutex> lock(stateMutex);
    hook = std::move(newHook);
}


namespace {

const char* flagName(DupFlag flag) {
    return flag == DupFlag::set ? "set" : flag == DupFlag::clear ? "clear" : "not read";
}

// The CONNECT's mismatches, each named with the version it was made for.
std::vector<std::string> judgeConnect(const Run& run, bool v311, const Config& config,
                                      const std::function<void(std::string&)>& alter) {
    const std::string version = versionName(v311);
    // Without a CONNECT, the run's error is the only problem named for that version.
    if (run.connect.empty()) {
        return {version + ": " + run.error};
    }
    std::string packet = run.connect;
    // The hook alters a copy, so tests change what is judged without changing the run.
    if (alter) {
        alter(packet);
    }
    std::vector<std::string> problems = connectProblems(packet, v311, static_cast<std::uint32_t>(config.sessionExpiry),
                                                        static_cast<std::uint32_t>(config.maxPacketSize));
    for (auto& problem : problems) {
        problem = version + " CONNECT: " + problem;
    }
    return problems;
}

// An unread flag (unknown) counts as a mismatch just like a wrong one.
std::vector<std::string> judgeDup(const Run& run) {
    std::vector<std::string> problems;
    if (run.probe.dupSet != DupFlag::set) {
        problems.push_back(std::string("DUP flag ") + flagName(run.probe.dupSet) + " for a PUBLISH with DUP set");
    }
    if (run.probe.dupClear != DupFlag::clear) {
        problems.push_back(std::string("DUP flag ") + flagName(run.probe.dupClear) + " for a PUBLISH with DUP clear");
    }
    // When a CONNECT came but the run then failed, such as the listener being unable to answer,
    // the reason is added to the last DUP problem.
    if (!problems.empty() && !run.connect.empty() && !run.error.empty()) {
        problems.back() += " (" + run.error + ")";
    }
    return problems;
}

}  // namespace

SelfTestResult runSelfTest(const Config& config) {
    initLibraryOnce();
    SelfTestResult result;
    const auto deadline = Clock::now() + SELF_TEST_BUDGET;
    // The address keeps port 0, so bind takes a free port from the kernel and getsockname reads it
    // back.
    Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    auto* at = reinterpret_cast<sockaddr*>(&address);
    if (listener.get() < 0 || bind(listener.get(), at, sizeof address) != 0 || listen(listener.get(), 2) != 0 ||
        getsockname(listener.get(), at, &size) != 0) {
        // errno is the one left by whichever of the four calls failed first.
        result.notRun = std::string("no listener on 127.0.0.1: ") + std::strerror(errno);
        return result;
    }
    result.ran = true;
    const int port = ntohs(address.sin_port);
    std::function<void(std::string&)> alter;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        alter = hook.connect;
    }
    const bool configured311 = config.protocolVersion == ProtocolVersion::v311;
    Run configured;
    probeOnce(configured, config, configured311, true, listener.get(), port, deadline);
    const std::vector<std::string> connect = judgeConnect(configured, configured311, config, alter);
    const std::vector<std::string> dup = judgeDup(configured);
    // The session falls back to 3.1.1 for a broker that refuses MQTT 5: that way is checked too.
    std::vector<std::string> fallBack311;
    bool timed311 = false;
    if (!configured311) {
        Run run;
        // The fall-back run skips the DUP exchange: only its CONNECT is judged.
        probeOnce(run, config, true, false, listener.get(), port, deadline);
        fallBack311 = judgeConnect(run, true, config, alter);
        timed311 = run.timedOut;
    }
    // A time-out on either run discards every finding; ran goes back to false so selfTestAtSetup
    // applies nothing.
    if (configured.timedOut || timed311) {
        // Nothing was shown wrong: a fall-back taken on a slow start would cost MQTT 5 for nothing.
        result.ran = false;
        result.notRun = "no answer within " + std::to_string(SELF_TEST_BUDGET.count()) + " s";
        return result;
    }
    const std::vector<std::string>* lists[] = {&connect, &fallBack311, &dup};
    for (const std::vector<std::string>* list : lists) {
        result.problems.insert(result.problems.end(), list->begin(), list->end());
    }
    // Without a proven Maximum Packet Size the layer still drops larger messages on arrival, so
    // that alone is no reason to give up MQTT 5 and its session expiry.
    const bool severe = std::any_of(connect.begin(), connect.end(), [](const std::string& p) {
        return p.find("Maximum Packet Size") == std::string::npos;
    });
    std::vector<std::string> actions;
    // Falls back to 3.1.1 only when MQTT 5 was configured, its CONNECT showed a severe problem and
    // the 3.1.1 CONNECT showed none.
    if (severe && !configured311 && fallBack311.empty()) {
        result.useV311 = true;
        actions.emplace_back("MQTT 3.1.1 for every broker, without the MQTT 5 properties");
    } else if (severe) {
        actions.emplace_back("no protocol setting proved, the configured one stays");
    } else if (!connect.empty()) {
        actions.emplace_back("MQTT 5 stays, larger messages are dropped on arrival");
    }
    if (!severe && !fallBack311.empty()) {
        actions.emplace_back("a broker that refuses MQTT 5 may not be reachable with MQTT 3.1.1");
    }
    if (!dup.empty()) {
        result.dupUnreadable = true;
        actions.emplace_back("DUP flags unread, every message that repeats an earlier one is taken as a redelivery");
    }
    // The actions are joined with "; " into one text for the error line and the note.
    for (const auto& action : actions) {
        result.fallBack += (result.fallBack.empty() ? "" : "; ") + action;
    }
    return result;
}

void selfTestAtSetup(const Config& config) {
    try {
        const SelfTestResult result = runSelfTest(config);
        // When the check could not run, the kept verdict is left as it was.
        if (!result.ran) {
            report("libmosquitto self-test could not run (%s): the library is used unchecked", result.notRun.c_str());
            return;
        }
        // Stored even without problems, so a clean check also sets the verdict.
        forcesV311.store(result.useV311);
        dupTrusted.store(!result.dupUnreadable);
        if (result.problems.empty()) {
            return;
        }
        failures.fetch_add(1);
        std::string problems;
        for (const auto& problem : result.problems) {
            problems += (problems.empty() ? "" : "; ") + problem;
        }
        reportAt(REPORT_ERROR, "libmosquitto self-test failed: %s; fall-back in use: %s", problems.c_str(),
                 result.fallBack.c_str());
        // The note is written only when problems were found; the counter and error line come
        // first.
        std::lock_guard<std::mutex> lock(stateMutex);
        note = "libmosquitto self-test failed, fall-back in use: " + result.fallBack;
    } catch (const std::exception& e) {
        report("libmosquitto self-test: %s; the library is used unchecked", e.what());
    }
}

void resetSelfTest() {
    forcesV311.store(false);
    dupTrusted.store(true);
    failures.store(0);
    std::lock_guard<std::mutex> lock(stateMutex);
    note.clear();
}

bool selfTestForcesV311() { return forcesV311.load(); }
bool dupFlagsTrusted() { return dupTrusted.load(); }
unsigned long long selfTestFailures() { return failures.load(); }

// Returns a copy taken under the lock, since selfTestAtSetup may write the note on another thread.
std::string selfTestNote() {
    std::lock_guard<std::mutex> lock(stateMutex);
    return note;
}

}  // namespace mqttif
