// The C interface of mqttif.h and the application's status queries; the caller's threads.
#include "mqttif_internal.h"
#include "mqttif_selftest.h"

#include <algorithm>
#include <cstring>

using namespace mqttif;

namespace {

int copyTopic(const std::string& topic, const char* key, char* buffer) {
    if (buffer == nullptr) {
        return fail("topic buffer is NULL");
    }
    if (topic.size() + 1 > MQTTIF_TOPIC_BUFFER_SIZE) {
        report("%s \"%s\" does not fit in %d bytes", key, topic.c_str(), MQTTIF_TOPIC_BUFFER_SIZE);
        return -1;
    }
    std::memcpy(buffer, topic.c_str(), topic.size() + 1);
    return 0;
}

std::string configuredPath(const Library& l, bool& explicitPath) {
    return mqttif::configPath(l.configPath, explicitPath);
}

}  // namespace

// Reads the session's socket descriptor under apiMutex, so the session cannot be closed and
// cleared by destroy meanwhile; -1 when there is no session.
int mqttif::brokerSocket() {
    Library& l = lib();
    const DeferredReports deferred;
    std::lock_guard<std::mutex> lock(l.apiMutex);
    return l.session != nullptr ? l.session->socketFd.load() : -1;
}

// An atomic store, so no lock is taken and it never waits on a caller that holds apiMutex.
void mqttif::setStopDescriptor(int fd) { lib().stopFd.store(fd); }

// The self-test note is fetched before statusMutex is taken and is appended only when both parts
// are non-empty: status "connected" with note "x" gives "connected; x", while an empty status
// stays empty whatever the note.
std::string mqttif::statusText() {
    Library& l = lib();
    const std::string note = selfTestNote();
    std::lock_guard<std::mutex> lock(l.statusMutex);
    return l.status.empty() || note.empty() ? l.status : l.status + "; " + note;
}

extern "C" {

// The configuration is loaded into a local and moved into the library only on success, so a failed
// load leaves the stage idle and nothing half-set. The counters are zeroed here, which is why the
// statistics count from initialize.
int initialize(void) {
    Library& l = lib();
    // Declared before the lock guard, so it is destroyed after the lock is released.
    const DeferredReports deferred;
    std::lock_guard<std::mutex> lock(l.apiMutex);
    if (l.stage != Stage::idle) {
        return fail("initialize called again without destroy");
    }
    bool explicitPath = false;
    const std::string path = configuredPath(l, explicitPath);
    Config config;
    std::string error;
    if (!mqttif::loadConfig(path, !explicitPath, config, error)) {
        return fail(error.c_str());
    }
    reportConfigNotes(path, config);
    l.config = std::move(config);
    l.loadedPath = path;
    l.loadedExplicitly = explicitPath;
    l.connects.store(0);
    l.losses.store(0);
    l.dropped.store(0);
    l.refused.store(0);
    resetSelfTest();
    {
        std::lock_guard<std::mutex> status(l.statusMutex);
        l.lastReloadConnects = false;
    }
    l.stage = Stage::initialized;
    return 0;
}

// Only moves initialized to modeSet; a bad mode keeps the stage, so setMode may be called again.
int setMode(int mode) {
    Library& l = lib();
    const DeferredReports deferred;
    std::lock_guard<std::mutex> lock(l.apiMutex);
    if (l.stage != Stage::initialized) {
        return fail("setMode called out of order (initialize first, once)");
    }
    if (mode != MODE_MQTT) {
        report("unknown mode %d (only MODE_MQTT = %d)", mode, MODE_MQTT);
        return -1;
    }
    l.stage = Stage::modeSet;
    return 0;
}

// Every failure returns before the stage changes, so it stays modeSet and setup can be tried
// again. A session that fails to start or to finish setting up is closed and never stored in
// l.session.
int setup(int app) {
    Library& l = lib();
    const DeferredReports deferred;
    std::lock_guard<std::mutex> lock(l.apiMutex);
    if (l.stage != Stage::modeSet) {
        return fail("setup called out of order (initialize and setMode first, once)");
    }
    if (app != APP_DEZ) {
        report("unknown application %d (only APP_DEZ = %d)", app, APP_DEZ);
        return -1;
    }
    initLibraryOnce();
    // Before the first connect, so that it already takes the fall-back of a failed check.
    selfTestAtSetup(l.config);
    // Read before the client's context is made from them; a reload compares with it.
    l.tlsContent = readTlsContent(l.config);
    Session* session = nullptr;
    try {
        session = new Session(l.config);
        if (selfTestForcesV311()) {
            // assign with the current size marks every entry of useV311 true, keeping the vector's
            // length.
            session->useV311.assign(session->useV311.size(), true);
        }
    } catch (const std::exception& e) {
        report("setup: %s", e.what());
        return -1;
    }
    if (!startSession(*session) || !waitForSetup(*session)) {
        closeSession(session);
        return -1;
    }
    l.session = session;
    l.stage = Stage::setUp;
    // Set last: mqttif_getStats reads open without apiMutex, so it only reports once the session
    // is stored.
    l.open.store(true);
    return 0;
}

int getTopicPub(char* buffer) {
    Library& l = lib();
    const DeferredReports deferred;
    std::lock_guard<std::mutex> lock(l.apiMutex);
    if (l.stage != Stage::setUp) {
        return fail("getTopicPub called before setup");
    }
    // The topic is read from l.config under apiMutex, so a reload cannot change it during the
    // copy.
    return copyTopic(l.config.topicPub, "topic_pub", buffer);
}

int getTopicSub(char* buffer) {
    Library& l = lib();
    const DeferredReports deferred;
    std::lock_guard<std::mutex> lock(l.apiMutex);
    if (l.stage != Stage::setUp) {
        return fail("getTopicSub called before setup");
    }
    return copyTopic(l.config.topicSub, "topic_sub", buffer);
}

// deliveryMutex is held for the whole drain, so queued messages go to the new function in arrival
// order before setReceive returns. A NULL function leaves the queue in place.
void setReceive(mqttif_receive_fn fn) {
    Library& l = lib();
    const DeferredReports deferred;
    std::lock_guard<std::mutex> lock(l.deliveryMutex);
    l.receiver = fn;
    while (l.receiver != nullptr && !l.pending.empty()) {
        // Moved out and popped before the call, so the message has already left the queue when the
        // receive function runs.
        const auto message = std::move(l.pending.front());
        l.pending.pop_front();
        guarded("receive function", [&l, &message] { l.receiver(message.first.c_str(), message.second.c_str()); });
    }
}

// `kind` and `flags` (1 and 0 from the daemon) select nothing here; `scratch` is not needed
// because the outbox copies the payload. While disconnected the message is accepted into the
// outbox, as a QoS 1 publish is accepted before its PUBACK.
int dataSend(int, int, const char* message, char*) { return mqttif_sendTagged(message, 0); }

// A NULL message or a stage other than setUp returns -1 at once, with no done call for the tag.
int mqttif_sendTagged(const char* message, unsigned long long tag) {
    Library& l = lib();
    const DeferredReports deferred;
    std::lock_guard<std::mutex> lock(l.apiMutex);
    if (l.stage != Stage::setUp || message == nullptr) {
        return -1;
    }
    Session& s = *l.session;
    // The message goes out on the session's publish topic at its QoS, without retain.
    return offer(s, OutMessage{s.topicPub, message, s.qos, false, tag}) ? 0 : -1;
}

int mqttif_publish(const char* topic, const char* payload, int retain) {
    Library& l = lib();
    const DeferredReports deferred;
    std::lock_guard<std::mutex> lock(l.apiMutex);
    if (l.stage != Stage::setUp || topic == nullptr || payload == nullptr) {
        return -1;
    }
    // Checked here, so that a bad topic is refused to its caller instead of dropped later.
    if (*topic == '\0' || mosquitto_pub_topic_check(topic) != MOSQ_ERR_SUCCESS) {
        report("publish on \"%s\" refused: not a valid topic to publish on", topic);
        return -1;
    }
    Session& s = *l.session;
    return offer(s, OutMessage{topic, payload, s.qos, retain != 0}) ? 0 : -1;
}

// The flag is set and the network thread woken before the connection state is checked, so a
// connection made later still unsubscribes.
int mqttif_unsubscribe(int timeoutMs) {
    Library& l = lib();
    std::shared_ptr<Session::Unsubscribe> answer;
    {
        const DeferredReports deferred;
        std::lock_guard<std::mutex> lock(l.apiMutex);
        if (l.stage != Stage::setUp) {
            return -1;
        }
        Session& s = *l.session;
        s.unsubscribeAsked.store(true);
        wakeNetwork(s);
        if (l.ready.load() == 0) {
            return 1;  // nothing can arrive until a connection, which unsubscribes again
        }
        // The shared_ptr copy keeps the wait object alive after apiMutex is released, even if
        // destroy closes the session during the wait.
        answer = s.unsubscribe;
    }
    // Without apiMutex: senders go on meanwhile, and destroy ends the wait.
    std::unique_lock<std::mutex> lock(answer->mutex);
    // A negative timeout is clamped to zero: with -5 the predicate is checked once, and the result
    // is 1 only if the answer has already come.
    return answer->changed.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)),
                                    [&answer] { return answer->answered; })
               ? 1
               : 0;
}

// The counters are read one by one without apiMutex, so they may come from slightly different
// moments. The broker URI is cut to 255 characters plus the NUL.
int mqttif_getStats(mqttif_stats* out) {
    Library& l = lib();
    if (out == nullptr || !l.open.load()) {
        return -1;
    }
    out->connects = l.connects.load();
    out->losses = l.losses.load();
    out->dropped = l.dropped.load();
    out->refused = l.refused.load();
    out->selftest_failures = selfTestFailures();
    std::lock_guard<std::mutex> lock(l.statusMutex);
    const std::size_t length = std::min(l.broker.size(), sizeof out->broker - 1);
    std::memcpy(out->broker, l.broker.data(), length);
    out->broker[length] = '\0';
    return 0;
}

int mqttif_reload(char* message, unsigned long size) { return mqttif_reloadText(nullptr, 0, message, size); }

int mqttif_reloadText(const char* fileText, int present, char* message, unsigned long size) {
    Library& l = lib();
    std::string text;
    int rc = -1;
    {
        const DeferredReports deferred;
        std::lock_guard<std::mutex> lock(l.apiMutex);
        if (fileText == nullptr) {
            // Reads the same path with the same explicit flag as initialize, so the file is looked
            // up as it was then.
            rc = reloadSession(l, readConfigFileAt(l.loadedPath, !l.loadedExplicitly), text);
        } else {
            ConfigFile file;
            file.path = l.loadedPath;
            file.present = present != 0;
            file.text = fileText;
            rc = reloadSession(l, file, text);
        }
    }
    // Copied after apiMutex is released: with size 10 and a 20-character text, 9 characters and a
    // NUL are written; size 0 writes nothing.
    if (message != nullptr && size > 0) {
        const std::size_t length = std::min<std::size_t>(text.size(), size - 1);
        std::memcpy(message, text.data(), length);
        message[length] = '\0';
    }
    return rc;
}

int mqttif_tlsFilesChanged(char* names, unsigned long size) {
    Library& l = lib();
    std::string list;
    std::size_t count = 0;
    {
        const DeferredReports deferred;
        std::lock_guard<std::mutex> lock(l.apiMutex);
        if (l.stage == Stage::setUp) {
            // Compares the content stored at setup or at the last reload with what the files hold
            // now; outside setUp the count stays 0 and the list empty.
            const auto changed = changedTlsFiles(l.tlsContent, readTlsContent(l.config));
            count = changed.size();
            for (const auto& name : changed) {
                list += (list.empty() ? "" : ",") + name;
            }
        }
    }
    if (names != nullptr && size > 0) {
        const std::size_t length = std::min<std::size_t>(list.size(), size - 1);
        std::memcpy(names, list.data(), length);
        names[length] = '\0';
    }
    return static_cast<int>(count);
}

// A lock-free read of ready, so it never waits on a reload or a destroy in progress.
int getConnectStatus(void) { return lib().ready.load(); }

void destroy(void) {
    Library& l = lib();
    {
        const DeferredReports deferred;
        std::lock_guard<std::mutex> lock(l.apiMutex);
        // Cleared first, so mqttif_getStats refuses from here on.
        l.open.store(false);
        if (l.session != nullptr) {
            closeSession(l.session);
            l.session = nullptr;
        }
        // Back to idle even without a session, which lets initialize run again and makes a second
        // destroy harmless.
        l.stage = Stage::idle;
    }
    // Waits for a receive call in progress; with the network thread gone no new one can start.
    const DeferredReports deferred;
    std::lock_guard<std::mutex> lock(l.deliveryMutex);
    l.receiver = nullptr;
    // Dropping the queue keeps messages of the closed session from reaching a function registered
    // after a later initialize.
    l.pending.clear();
}

// NULL is stored as an empty string. The path is only read by initialize; reloads use the path
// initialize loaded.
void mqttif_setConfigPath(const char* path) {
    Library& l = lib();
    const DeferredReports deferred;
    std::lock_guard<std::mutex> lock(l.apiMutex);
    l.configPath = path != nullptr ? path : "";
}

}  // extern "C"
