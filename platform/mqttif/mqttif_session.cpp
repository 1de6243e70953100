// The session from setup to destroy: client, connection callbacks, flush at stop; caller and network threads.
#include "mqttif_internal.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace mqttif {

namespace {

// Step of the loops that wait for the library.
constexpr int LOOP_STEP_MS = 20;
// How often setup looks whether the application is asked to stop.
constexpr int STOP_CHECK_MS = 100;

// TLS writes to a connection the broker has closed raise SIGPIPE, which would end the process;
// a program that chose its own SIGPIPE handling keeps it.
void ignoreBrokenPipes() {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        std::signal(SIGPIPE, SIG_IGN);
    }
}

// The network thread tries each broker once (after a 3.1.1 fall-back, twice) and answers; the
// bound here only guards against a thread that never does.
bool stopRequested() {
    pollfd stop{lib().stopFd.load(), POLLIN, 0};
    return stop.fd >= 0 && poll(&stop, 1, 0) > 0;
}

bool outboxEmpty(Session& s) {
    std::lock_guard<std::mutex> lock(s.sendMutex);
    return s.queue.empty();
}

// Waits (bounded) until the broker has acknowledged what the library holds, and what the outbox
// still holds: replies offered from the receive function while this waits are sent too.
void waitForAcknowledgements(Session& s) {
    const auto deadline = Clock::now() + DESTROY_FLUSH_TIMEOUT;
    while ((!s.flushed.load() || s.outstanding.load() > 0 || !outboxEmpty(s)) && lib().ready.load() == 1 &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(LOOP_STEP_MS / 2));
    }
}

void stopNetwork(Session& s) {
    if (s.network.joinable()) {
        s.stopping.store(true);
        wakeNetwork(s);
        s.network.join();
    }
}

// Sends the DISCONNECT, giving it a short while to leave. Called once the network thread has
// ended, so this thread is the only one left that calls the library.
void sayGoodbye(Session& s) {
    if (s.phase != Session::Phase::serving || mosquitto_socket(s.link.client) < 0) {
        return;
    }
    if (persistentSession(s.config) && !s.link.v311) {
        // Ends the session now rather than after session_expiry: nothing is to be kept for a
        // daemon that has stopped.
        mosquitto_property* properties = sessionExpiryProperty(0);
        mosquitto_disconnect_v5(s.link.client, 0, properties);
        mosquitto_property_free_all(&properties);
    } else {
        mosquitto_disconnect(s.link.client);
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(200);
    while (mosquitto_socket(s.link.client) >= 0 && mosquitto_want_write(s.link.client) && Clock::now() < deadline) {
        pollfd out{mosquitto_socket(s.link.client), POLLOUT, 0};
        if (poll(&out, 1, LOOP_STEP_MS) > 0) {
            mosquitto_loop_write(s.link.client, PACKETS_PER_WAKE);
        }
    }
}

}  // namespace

// Never destroyed: the network thread may outlive static destruction in a program that exits
// without calling destroy.
Library& lib() {
    static Library* library = new Library();
    return *library;
}

void initLibraryOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        ignoreBrokenPipes();
        mosquitto_lib_init();
    });
}

void setStatus(const std::string& text) {
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.statusMutex);
    l.status = text;
}

void setBroker(const std::string& uri) {
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.statusMutex);
    l.broker = uri;
}

// Ends setup's wait with `state`.
void finishSetup(Session& s, Session::SetupState state) {
    std::lock_guard<std::mutex> lock(s.setupMutex);
    s.setupState = state;
    s.setupChanged.notify_all();
}

// Ends the network thread's current or next wait.
void wakeNetwork(Session& s) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(s.wakeFd, &one, sizeof one);
}

// The subscription is made anew at each connect, as a broker that lost the session (restarted
// without persistence) no longer has it.
void onConnect(mosquitto*, void* context, int reason, int flags, const mosquitto_property*) {
    guarded("connect callback", [context, reason, flags] {
        auto* s = static_cast<Session*>(context);
        s->link.ev.connack = reason;
        if (reason != 0) {
            return;
        }
        s->link.ev.sessionPresent = (flags & 1) != 0;
        ++s->connection;
        if (!s->link.ev.sessionPresent) {
            s->seen.clear();  // a new session delivers nothing again
        }
        const int rc = mosquitto_subscribe(s->link.client, &s->subscribeMid, s->config.topicSub.c_str(), s->config.qos);
        if (rc != MOSQ_ERR_SUCCESS) {
            s->link.ev.subscribeError = errorText(rc);
        }
    });
}

void onSubscribe(mosquitto*, void* context, int mid, int count, const int* granted) {
    guarded("subscribe callback", [context, mid, count, granted] {
        auto* s = static_cast<Session*>(context);
        if (mid != s->subscribeMid) {
            return;
        }
        if (count < 1 || granted[0] > 2) {
            s->link.ev.subscribeError = count < 1 ? std::string("no result")
                                                  : std::string(mosquitto_reason_string(granted[0]));
            return;
        }
        s->link.ev.subscribed = true;
        {
            std::lock_guard<std::mutex> lock(s->sendMutex);
            s->connected = true;
        }
        publishAvailability(*s, s->config.payloadOnline);
        drainOutbox(*s);
        lib().ready.store(1);
    });
}

void unsubscribeIfAsked(Session& s) {
    if (s.unsubscribeMid != 0 || !s.unsubscribeAsked.load()) {
        return;
    }
    const int rc = mosquitto_unsubscribe(s.link.client, &s.unsubscribeMid, s.config.topicSub.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
        // The connection is going: the next one subscribes and asks again.
        s.unsubscribeMid = 0;
        report("unsubscribe from %s failed: %s", s.config.topicSub.c_str(), errorText(rc).c_str());
    }
}

void answerUnsubscribe(Session& s) {
    {
        std::lock_guard<std::mutex> lock(s.unsubscribe->mutex);
        s.unsubscribe->answered = true;
    }
    s.unsubscribe->changed.notify_all();
}

void onUnsubscribe(mosquitto*, void* context, int mid) {
    guarded("unsubscribe callback", [context, mid] {
        auto& s = *static_cast<Session*>(context);
        if (mid != 0 && mid == s.unsubscribeMid) {
            answerUnsubscribe(s);
        }
    });
}

void markDisconnected(Session& s) {
    lib().ready.store(0);
    s.socketFd.store(-1);
    std::lock_guard<std::mutex> lock(s.sendMutex);
    s.connected = false;
    trimOutbox(s);
}

void onDisconnect(mosquitto*, void* context, int rc, const mosquitto_property*) {
    const int error = errno;
    guarded("disconnect callback", [context, rc, error] {
        auto* s = static_cast<Session*>(context);
        s->link.ev.disconnected = true;
        s->link.ev.disconnectRc = rc;
        s->link.ev.disconnectErrno = error;
        markDisconnected(*s);
    });
}

// Creates the client and starts the network thread, which makes the first attempt. With a
// session expiry the client never asks for a clean start: the setup round discards the old
// session first, and every later reconnect must find it again.
bool startSession(Session& s) {
    s.purged.assign(s.config.brokers.size(), false);
    s.link.tls = usesTls(s.config.brokerUri);
    s.link.client = mosquitto_new(s.config.clientId.c_str(), !persistentSession(s.config), &s);
    if (s.link.client == nullptr) {
        return fail("cannot create an MQTT client");
    }
    mosquitto_connect_v5_callback_set(s.link.client, onConnect);
    mosquitto_disconnect_v5_callback_set(s.link.client, onDisconnect);
    mosquitto_subscribe_callback_set(s.link.client, onSubscribe);
    mosquitto_unsubscribe_callback_set(s.link.client, onUnsubscribe);
    mosquitto_message_callback_set(s.link.client, onMessage);
    mosquitto_publish_v5_callback_set(s.link.client, onPublish);
    mosquitto_log_callback_set(s.link.client, onLog);
    int rc = configureClient(s.link, s.config);
    if (rc == MOSQ_ERR_SUCCESS && !s.config.availabilityTopic.empty()) {
        // The library sends the will with every connect; the broker publishes it when the
        // connection dies without a DISCONNECT.
        rc = mosquitto_will_set(s.link.client, s.config.availabilityTopic.c_str(),
                                static_cast<int>(s.config.payloadOffline.size()), s.config.payloadOffline.data(),
                                AVAILABILITY_QOS, s.config.availabilityRetain);
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        s.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        rc = s.wakeFd >= 0 ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ERRNO;
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        try {
            s.network = std::thread(networkLoop, std::ref(s));
        } catch (const std::exception&) {
            rc = MOSQ_ERR_NOMEM;
        }
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        report("cannot connect to %s: %s", s.config.brokerUri.c_str(), errorText(rc).c_str());
        return false;
    }
    return true;
}

bool waitForSetup(Session& s) {
    const auto bound = std::chrono::milliseconds(s.config.connectTimeoutMs) * (3 * s.config.brokers.size()) +
                       std::chrono::seconds(5);
    const auto deadline = Clock::now() + bound;
    std::unique_lock<std::mutex> lock(s.setupMutex);
    bool answered = false;
    // In slices, to look at the application's stop request between them.
    while (!answered && Clock::now() < deadline) {
        answered = s.setupChanged.wait_for(lock, std::chrono::milliseconds(STOP_CHECK_MS),
                                           [&s] { return s.setupState != Session::SetupState::waiting; });
        if (!answered && stopRequested()) {
            report("setup: the application is stopping; no session");
            return false;
        }
    }
    if (!answered) {
        report("no session with %s within %lld s", brokerList(s.config).c_str(),
               static_cast<long long>(bound.count()));
        return false;
    }
    return s.setupState == Session::SetupState::subscribed;
}

// Lets unacknowledged messages and the DISCONNECT go out (bounded), stops the network thread
// and destroys the client. No callback of the session runs after this.
void closeSession(Session* s) {
    if (s->link.client != nullptr) {
        // The network thread hands over what waits and says offline; then the broker gets a
        // while to acknowledge it.
        s->closing.store(true);
        if (s->wakeFd >= 0) {
            wakeNetwork(*s);
        }
        waitForAcknowledgements(*s);
        stopNetwork(*s);
        reportDropped(*s, true);
        reportRefusals(*s, true);
        std::size_t unsent = 0;
        {
            // Emptied, so that the disconnect callback of the goodbye cannot give them up again.
            std::lock_guard<std::mutex> lock(s->sendMutex);
            unsent = s->queue.size();
            for (const OutMessage& message : s->queue) {
                notifyDone(message.tag, MQTTIF_DONE_LOST);  // held back by the caller's DeferredReports
            }
            s->queue.clear();
            s->queuedBytes = 0;
        }
        if (unsent > 0) {
            lib().dropped.fetch_add(unsent);
            report("destroy: %zu queued messages were never sent", unsent);
        }
        sayGoodbye(*s);  // may still write QoS 0 messages, which then count as sent
        const std::size_t unconfirmed = loseHandedAtDestroy(*s);
        if (unconfirmed > 0) {
            lib().dropped.fetch_add(unconfirmed);
            report("destroy: %zu messages handed over were never confirmed by the broker", unconfirmed);
        }
        mosquitto_destroy(s->link.client);
    }
    if (s->wakeFd >= 0) {
        ::close(s->wakeFd);
    }
    answerUnsubscribe(*s);
    delete s;
    lib().ready.store(0);
    std::lock_guard<std::mutex> lock(lib().statusMutex);
    lib().status.clear();
    lib().broker.clear();
}

}  // namespace mqttif
