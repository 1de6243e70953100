// systemd notifications: what is sent to $NOTIFY_SOCKET and when the watchdog is due.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proc/SystemdNotifier.h"
#include "TestSupport.h"

using orvvpp::proc::SystemdNotifier;
using namespace std::chrono_literals;

namespace {

// The service manager's end of the protocol, bound in a temporary folder.
class NotifySocket {
public:
    // The address is zeroed first, so copying at most sun_path - 1 bytes always leaves a
    // terminating NUL.
    explicit NotifySocket(const std::string& path) : _path(path) {
        _fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        _path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // A 1000 µs receive timeout makes recv fail once the queue is empty instead of blocking,
        // which ends take()'s loop.
        timeval timeout{0, 1000};  // what has been sent is already queued
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~NotifySocket() { close(_fd); }

    // Every datagram queued so far.
    std::vector<std::string> take() {
        std::vector<std::string> states;
        char buffer[512];
        // Stops at the first recv that returns 0 or less, meaning timeout or error. Each datagram
        // is read whole into up to 512 bytes.
        for (ssize_t n; (n = recv(_fd, buffer, sizeof buffer, 0)) > 0;) {
            states.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return states;
    }

private:
    std::string _path;
    int _fd = -1;
};

// NOTIFY_SOCKET points into the test's own folder, and both watchdog variables are cleared before
// and after, so each notifier sees only what its test sets.
class SystemdNotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("NOTIFY_SOCKET", (dir.path() + "/notify").c_str(), 1);
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
    }
    void TearDown() override {
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
    }
    vppcmd_test::TempDir dir;
};

using States = std::vector<std::string>;

TEST_F(SystemdNotifierTest, StatesReachTheSocketAndTheWatchdogRunsFromReadyToStopping) {
    NotifySocket manager(dir.path() + "/notify");
    // WATCHDOG_USEC of 2000000 is 2 s, and the expected ping period is half of it, 1 s.
    setenv("WATCHDOG_USEC", "2000000", 1);
    SystemdNotifier notifier;
    EXPECT_TRUE(notifier.isEnabled());
    EXPECT_EQ(notifier.watchdogPeriod(), 1s);

    notifier.status("connecting");
    // Before ready there is no watchdog deadline, so the ping that follows sends nothing. The only
    // datagram is the status.
    EXPECT_EQ(notifier.nextWatchdog(), SystemdNotifier::Clock::time_point::max());
    notifier.pingWatchdogIfDue();
    EXPECT_EQ(manager.take(), States{"STATUS=connecting"});

    const auto before = SystemdNotifier::Clock::now();
    // Ready sends READY=1 and the status in one datagram and schedules the first ping one period
    // after it runs. The bounds before + 1s and now + 1s bracket that moment.
    notifier.ready("waiting");
    const auto due = notifier.nextWatchdog();
    EXPECT_GE(due, before + 1s);
    EXPECT_LE(due, SystemdNotifier::Clock::now() + 1s);
    EXPECT_EQ(manager.take(), States{"READY=1\nSTATUS=waiting"});

    // 1 ms early sends nothing. At due + 300ms a ping goes out, and the next deadline counts from
    // the time given, due + 300ms + 1s, not from the old deadline.
    notifier.pingWatchdogIfDue(due - 1ms);
    EXPECT_EQ(manager.take(), States{});
    notifier.pingWatchdogIfDue(due + 300ms);
    EXPECT_EQ(manager.take(), States{"WATCHDOG=1"});
    EXPECT_EQ(notifier.nextWatchdog(), due + 300ms + 1s);

    // Stopping clears the deadline, so even a ping an hour late sends nothing after STOPPING=1.
    notifier.stopping("stopping");
    EXPECT_EQ(notifier.nextWatchdog(), SystemdNotifier::Clock::time_point::max());
    notifier.pingWatchdogIfDue(due + 1h);
    EXPECT_EQ(manager.take(), States{"STOPPING=1\nSTATUS=stopping"});
}

// The main loop offers the MQTT link's status on every pass; only a change reaches systemd.
TEST_F(SystemdNotifierTest, ARepeatedStatusIsSentOnce) {
    // statusIfChanged compares against the last status sent, including one sent by status(). An
    // empty text sends nothing.
    NotifySocket manager(dir.path() + "/notify");
    SystemdNotifier notifier;
    notifier.status("serving");
    notifier.statusIfChanged("serving");
    notifier.statusIfChanged("");
    notifier.statusIfChanged("serving, connected to tcp://b:1883");
    notifier.statusIfChanged("serving, connected to tcp://b:1883");
    notifier.statusIfChanged("broker unreachable since 10:00:00 (Connection refused), next attempt in 2 s");
    EXPECT_EQ(manager.take(), (States{"STATUS=serving", "STATUS=serving, connected to tcp://b:1883",
                                      "STATUS=broker unreachable since 10:00:00 (Connection refused), next attempt in 2 s"}));
}

TEST_F(SystemdNotifierTest, WatchdogIsOffUnlessSystemdAsksForItForThisProcess) {
    struct Case {
        const char* usec;
        std::string pid;
        std::chrono::microseconds period;
    };
    // 30000000 µs (30 s) gives 15 s. A WATCHDOG_PID naming another process, a zero value or a
    // value that is not a number turns the watchdog off.
    const Case cases[] = {
        {nullptr, "", 0us},
        {"30000000", "", 15s},
        {"30000000", std::to_string(getpid()), 15s},
        {"30000000", std::to_string(getpid() + 1), 0us},  // meant for another process
        {"0", "", 0us},
        {"soon", "", 0us},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.usec ? c.usec : "unset") + " pid " + c.pid);
        // The conditional operator sets or unsets each variable, so every case starts from its own
        // environment.
        c.usec ? setenv("WATCHDOG_USEC", c.usec, 1) : unsetenv("WATCHDOG_USEC");
        c.pid.empty() ? unsetenv("WATCHDOG_PID") : setenv("WATCHDOG_PID", c.pid.c_str(), 1);
        SystemdNotifier notifier;
        EXPECT_EQ(notifier.watchdogPeriod(), c.period);
        notifier.ready("x");
        // After ready, a zero period must leave the deadline at time_point::max(); any other
        // period must set a real deadline.
        EXPECT_EQ(notifier.nextWatchdog() == SystemdNotifier::Clock::time_point::max(), c.period == 0us);
    }
}

TEST_F(SystemdNotifierTest, WithoutNotifySocketNothingIsSent) {
    // The socket is bound, so anything sent would show up in take(). Without NOTIFY_SOCKET the
    // notifier is disabled and ignores WATCHDOG_USEC.
    NotifySocket manager(dir.path() + "/notify");
    unsetenv("NOTIFY_SOCKET");
    setenv("WATCHDOG_USEC", "2000000", 1);
    SystemdNotifier notifier;
    EXPECT_FALSE(notifier.isEnabled());
    EXPECT_EQ(notifier.watchdogPeriod(), 0us);
    notifier.ready("x");
    notifier.pingWatchdogIfDue(SystemdNotifier::Clock::now() + 1h);
    notifier.stopping("y");
    EXPECT_EQ(manager.take(), States{});
}

}  // namespace
