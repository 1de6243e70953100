// The network thread and its connect/serve/pause machine with failover and back-off; network thread.
#include "mqttif_internal.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace mqttif {

namespace {

// An idle connection's wait lasts the keep-alive plus this: the library sends its ping once a
// whole keep-alive (counted in whole seconds) has passed since the last packet, so the thread
// wakes once for the ping and once for its answer, as libmosquitto's own loop does.
constexpr auto KEEPALIVE_MARGIN = std::chrono::seconds(1);

// After any failure: the next broker at once, or, when the whole list failed in a row, a pause.
void afterFailure(Session& s, const Failure& failure, bool written) {
    markDisconnected(s);
    dropSocket(s.link);
    if (s.downSince.empty()) {
        s.downSince = clockTime();
    }
    const std::size_t count = s.config.brokers.size();
    ++s.failedInRound;
    s.current = (s.current + 1) % count;
    if (s.setupRound && s.failedInRound >= count) {
        s.phase = Session::Phase::idle;  // setup fails; destroy ends the thread
        finishSetup(s, Session::SetupState::failed);
        return;
    }
    if (s.failedInRound < count) {
        beginAttempt(s);
        return;
    }
    s.failedInRound = 0;
    const auto pause = s.backoff.next(std::uniform_real_distribution<double>(0.0, 1.0)(s.random));
    s.phase = Session::Phase::pausing;
    s.deadline = Clock::now() + pause;
    const long seconds = std::max(1L, std::lround(static_cast<double>(pause.count()) / 1000.0));
    if (written) {
        reportInfo("next attempt in %ld s", seconds);
    }
    setStatus("broker unreachable since " + s.downSince + " (" + failure.reason + "), next attempt in " +
              std::to_string(seconds) + " s");
    // A whole round failed; after the status, which the answer to a reload shows.
    settleTrial(s, false, failure.line);
}

void connectionReady(Session& s) {
    const auto& broker = s.config.brokers[s.current];
    const char* version = versionName(s.link.v311);
    if (!s.everServed) {
        reportAt(REPORT_INFO, "connected to %s (%s)", broker.uri.c_str(), version);
    } else if (s.servedBroker == s.current) {
        // After a loss that was held back as a repeat, so is its end.
        if (s.lossWritten) {
            reportAt(REPORT_INFO, "connection to %s restored (%s)", broker.uri.c_str(), version);
        }
    } else {
        reportAt(REPORT_INFO, "moved to %s (%s)", broker.uri.c_str(), version);
    }
    s.phase = Session::Phase::serving;
    s.everServed = true;
    s.servedBroker = s.current;
    s.failedInRound = 0;
    s.backoff.reset();
    s.downSince.clear();
    s.socketFd.store(mosquitto_socket(s.link.client));
    lib().connects.fetch_add(1);
    setStatus("serving, connected to " + broker.uri);
    settleTrial(s, true, "");
    if (s.setupRound) {
        s.setupRound = false;
        finishSetup(s, Session::SetupState::subscribed);
    }
}

void connectionLost(Session& s) {
    const Failure failure{
        "connection to " + s.config.brokers[s.current].uri + " lost (" + disconnectText(s.link.ev) + ")",
        disconnectText(s.link.ev)};
    s.lossWritten = s.failures.write(failure.line, Clock::now());
    lib().losses.fetch_add(1);
    afterFailure(s, failure, s.lossWritten);
}

// A broker that showed it takes only 3.1.1 gets 3.1.1 from now on, tried at once.
void fallBackTo311(Session& s) {
    useV311From(s, s.link);
    dropSocket(s.link);
    beginAttempt(s);
}

// Looks at what the last library calls brought and moves the link on.
void advance(Session& s, Clock::time_point now) {
    if (s.phase == Session::Phase::connecting || s.phase == Session::Phase::serving) {
        noteEnding(s.link, MOSQ_ERR_CONN_LOST);  // a socket the library closed without telling
    }
    const Events& ev = s.link.ev;
    switch (s.phase) {
    case Session::Phase::connecting:
        if (ev.subscribed && !ev.disconnected) {
            weighFallBack(s, s.link);
            connectionReady(s);
        } else if (s.config.protocolVersion == ProtocolVersion::automatic && refusesV5(s.link)) {
            fallBackTo311(s);
        } else if (ev.connack > 0 || !ev.subscribeError.empty() || ev.disconnected || now >= s.deadline) {
            weighFallBack(s, s.link);
            attemptFailed(s, judgeFailure(s.link, s.config.brokers[s.current].uri, s.config));
        }
        break;
    case Session::Phase::serving:
        if (ev.disconnected) {
            connectionLost(s);
        }
        break;
    case Session::Phase::pausing:
        if (now >= s.deadline) {
            beginAttempt(s);
        }
        break;
    case Session::Phase::idle:
        break;
    }
}

int linkWaitMilliseconds(const Session& s, Clock::time_point now) {
    const auto until = [now](Clock::time_point t) {
        return static_cast<int>(std::clamp<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1, 0, INT_MAX));
    };
    switch (s.phase) {
    case Session::Phase::connecting:
        return std::min(until(s.deadline), CONNECT_WAIT_MS);
    case Session::Phase::pausing:
        return until(s.deadline);
    case Session::Phase::serving:
        // Every wake-up runs the keep-alive check, so the next one is due a keep-alive later.
        return s.config.keepalive == 0
                   ? -1
                   : until(s.lastWake + std::chrono::seconds(s.config.keepalive) + KEEPALIVE_MARGIN);
    case Session::Phase::idle:
        break;
    }
    return -1;
}

// The link's wait, shortened so that a held-back drop report comes on time.
int waitMilliseconds(Session& s, Clock::time_point now) {
    const int link = linkWaitMilliseconds(s, now);
    const int report = dropReportDueMs(s, now);
    return report < 0 ? link : link < 0 ? report : std::min(link, report);
}

// The layer's network thread: the only one that reads and writes the broker socket. It waits
// on the socket and on wakeFd, and only closeSession ends it.
void serveOnce(Session& s) {
    const int fd = s.phase == Session::Phase::pausing ? -1 : mosquitto_socket(s.link.client);
    pollfd fds[2] = {
        {s.wakeFd, POLLIN, 0},
        {fd, static_cast<short>(POLLIN | (fd >= 0 && mosquitto_want_write(s.link.client) ? POLLOUT : 0)), 0}};
    const int ready = poll(fds, fd >= 0 ? 2 : 1, waitMilliseconds(s, Clock::now()));
    if (s.stopping.load()) {
        return;
    }
    s.lastWake = Clock::now();
    if (ready > 0 && fds[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(s.wakeFd, &count, sizeof count);
    }
    if (applyPendingConfig(s)) {
        return;  // a new attempt began: what poll saw was the old socket's
    }
    if (fd >= 0 && ready > 0 && fds[1].revents != 0) {
        serviceSocket(s.link, fds[1].revents);
    }
    if (s.phase == Session::Phase::serving) {
        unsubscribeIfAsked(s);
        // What callers offered since the last wake-up, as far as the confirmations just read
        // opened the window: after them, or what waits behind a full window waits for good.
        drainOutbox(s);
    } else {
        reportDropped(s);
    }
    if (fd >= 0) {
        mosquitto_loop_misc(s.link.client);
        writeIfWanted(s.link);  // also what a publisher or a callback queued
    }
    if (s.windowOpened && s.phase == Session::Phase::serving) {
        // Messages written since the drain opened the window: round again at once for what waits.
        s.windowOpened = false;
        std::lock_guard<std::mutex> lock(s.sendMutex);
        if (!s.queue.empty()) {
            wakeNetwork(s);
        }
    }
    advance(s, Clock::now());
}

}  // namespace

void useV311From(Session& s, const Link& refused) {
    s.useV311[s.current] = true;
    // Only a CONNACK that refuses the version proves it; a close may be a broker going down.
    s.v311Unproven[s.current] = refused.ev.connack < 0;
    report("%s does not take MQTT 5; using MQTT 3.1.1 with it from now on", s.config.brokers[s.current].uri.c_str());
}

void weighFallBack(Session& s, const Link& link) {
    if (!link.v311 || !s.v311Unproven[s.current]) {
        return;
    }
    s.v311Unproven[s.current] = false;
    if (link.ev.connack != 0) {
        // Not taken with 3.1.1 either (no answer, or a refusal such as bad credentials): the
        // close said nothing about MQTT 5.
        s.useV311[s.current] = false;
        report("%s did not accept MQTT 3.1.1 either; MQTT 5 again from the next attempt",
               s.config.brokers[s.current].uri.c_str());
    }
}

void attemptFailed(Session& s, const Failure& failure) {
    afterFailure(s, failure, s.failures.write(failure.line, Clock::now()));
}

void beginAttempt(Session& s) {
    // The old connection is gone; its unwritten QoS 0 packets go with the next connect.
    loseUnwritten(s);
    s.unsubscribeMid = 0;
    const auto& broker = s.config.brokers[s.current];
    s.phase = Session::Phase::connecting;
    s.deadline = Clock::now() + std::chrono::milliseconds(s.config.connectTimeoutMs);
    setBroker(broker.uri);
    if (s.setupRound) {
        setStatus("connecting to " + broker.uri);
        if (persistentSession(s.config) && !s.purged[s.current] && !purgeFirst(s)) {
            return;
        }
    }
    s.link.reset(s.useV311[s.current]);
    // A kept session is resumed at every connect: the first one comes after discardOldSession.
    int rc = selectProtocol(s.link.client, s.link.v311, static_cast<std::uint32_t>(s.config.sessionExpiry),
                            s.config.keepalive, static_cast<std::uint32_t>(s.config.maxPacketSize));
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = startConnect(s, s.link, broker);
    }
    if (s.stopping.load()) {
        return;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        s.link.ev.disconnected = true;
        s.link.ev.disconnectRc = rc;
        s.link.ev.disconnectErrno = errno;
        attemptFailed(s, judgeFailure(s.link, broker.uri, s.config));
    }
}

std::chrono::milliseconds ReconnectBackoff::next(double unitRandom) {
    // The first window is wide: a fleet that lost its broker at one moment spreads its first
    // attempts over it whatever the outage's length, where a first step of 1 s brought most of
    // it back in the same second after a broker restart. Tripling after it; 3^8 times the first
    // window is beyond the largest maximum allowed.
    const double grown = FIRST_WINDOW_SECONDS * std::pow(3.0, static_cast<double>(std::min(_step, 8U)));
    const double base = std::min(grown, static_cast<double>(_maxSeconds));
    const double r = std::clamp(unitRandom, 0.0, 1.0);
    if (base < _maxSeconds) {
        ++_step;
        // Full jitter while the step grows: a fleet that lost its broker at the same moment
        // spreads over the whole of each step.
        return std::chrono::milliseconds(std::llround(base * r * 1000.0));
    }
    // Equal jitter at the maximum: by now the fleet is spread, and a fixed half keeps a long
    // outage's attempts down to about one per gateway every 3/4 of the maximum.
    return std::chrono::milliseconds(std::llround(base * (0.5 + 0.5 * r) * 1000.0));
}

void networkLoop(Session& s) {
    // Named for top -H and the like; the name is cut to 15 characters.
    pthread_setname_np(pthread_self(), "mqttif network");
    bool started = false;
    while (!s.stopping.load()) {
        // The done function's calls of one round come after it, outside the library's callbacks
        // and the layer's locks.
        const DeferredDone deferred;
        try {
            if (!started) {
                started = true;
                beginAttempt(s);
            }
            serveOnce(s);
        } catch (const std::exception& e) {
            // Out of memory, most likely: the thread must not end, so the connection is
            // dropped and tried again after a pause.
            report("network thread: %s; the connection is tried again in 1 s", e.what());
            markDisconnected(s);
            dropSocket(s.link);
            s.phase = Session::Phase::pausing;
            s.deadline = Clock::now() + std::chrono::seconds(1);
        }
    }
}

}  // namespace mqttif
