// A reload of the configuration: checked on the caller's thread, applied by the network thread.
#include "mqttif_internal.h"
#include "mqttif_selftest.h"

#include <poll.h>

#include <algorithm>
#include <cstring>

namespace mqttif {

namespace {

// How long the DISCONNECT before a reconnect with new settings may take to leave.
constexpr auto GOODBYE_TIMEOUT = std::chrono::milliseconds(200);

// Keys the running session cannot take: they keep their old value in `fresh` and are named.
std::vector<std::string> keepRestartKeys(const Config& old, Config& fresh) {
    std::vector<std::string> named;
    const auto keep = [&named](auto& value, const auto& before, const char* key) {
        if (value != before) {
            value = before;
            named.emplace_back(key);
        }
    };
    keep(fresh.clientId, old.clientId, "client_id");
    keep(fresh.topicSub, old.topicSub, "topic_sub");
    keep(fresh.topicPub, old.topicPub, "topic_pub");
    keep(fresh.qos, old.qos, "qos");
    keep(fresh.sessionExpiry, old.sessionExpiry, "session_expiry");
    // The client's context can take a new certificate, not lose the one it has.
    if (!old.certFile.empty() && fresh.certFile.empty()) {
        fresh.certFile = old.certFile;
        fresh.keyFile = old.keyFile;
        named.emplace_back("cert_file");
    }
    // The client is made for TLS or plain TCP once.
    if (usesTls(fresh.brokerUri) != usesTls(old.brokerUri)) {
        fresh.brokerUri = old.brokerUri;
        fresh.brokers = old.brokers;
        fresh.brokerHost = old.brokerHost;
        fresh.brokerPort = old.brokerPort;
        named.emplace_back("broker_uri");
    }
    return named;
}

bool sameBrokers(const Config& a, const Config& b) {
    if (a.brokers.size() != b.brokers.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.brokers.size(); ++i) {
        if (a.brokers[i].uri != b.brokers[i].uri) {
            return false;
        }
    }
    return true;
}

// True when the session must connect again to take `fresh`. The pauses between rounds and the
// bound of an attempt apply from the next of them without one.
bool connectionChanged(const Config& a, const Config& b) {
    return !sameBrokers(a, b) || a.username != b.username || a.password != b.password || a.caFile != b.caFile ||
           a.certFile != b.certFile || a.keyFile != b.keyFile || a.keepalive != b.keepalive ||
           a.protocolVersion != b.protocolVersion || a.availabilityTopic != b.availabilityTopic ||
           a.payloadOnline != b.payloadOnline || a.payloadOffline != b.payloadOffline ||
           a.availabilityRetain != b.availabilityRetain || a.maxPacketSize != b.maxPacketSize;
}

const char* orNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// Credentials, TLS files and the will of `fresh` on the session's client.
int reconfigureClient(Session& s, const Config& fresh, bool renewTls) {
    const Config& old = s.config;
    int rc = MOSQ_ERR_SUCCESS;
    if (fresh.username != old.username || fresh.password != old.password) {
        rc = mosquitto_username_pw_set(s.link.client, orNull(fresh.username),
                                       fresh.username.empty() ? nullptr : orNull(fresh.password));
    }
    if (rc == MOSQ_ERR_SUCCESS && s.link.tls &&
        (renewTls || fresh.caFile != old.caFile || fresh.certFile != old.certFile || fresh.keyFile != old.keyFile)) {
        rc = renewTlsContext(s.link, fresh);
    }
    if (rc == MOSQ_ERR_SUCCESS && fresh.availabilityTopic.empty()) {
        rc = mosquitto_will_clear(s.link.client);
    } else if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_will_set(s.link.client, fresh.availabilityTopic.c_str(),
                                static_cast<int>(fresh.payloadOffline.size()), fresh.payloadOffline.data(),
                                AVAILABILITY_QOS, fresh.availabilityRetain);
    }
    return rc;
}

// Leaves the current connection with a DISCONNECT that keeps the broker's session and
// suppresses the will; the next connect resumes the session.
void leaveConnection(Session& s) {
    if (s.phase != Session::Phase::serving || mosquitto_socket(s.link.client) < 0) {
        return;
    }
    if (mosquitto_disconnect(s.link.client) == MOSQ_ERR_SUCCESS) {
        const auto deadline = Clock::now() + GOODBYE_TIMEOUT;
        while (mosquitto_socket(s.link.client) >= 0 && mosquitto_want_write(s.link.client) &&
               Clock::now() < deadline) {
            pollfd out{mosquitto_socket(s.link.client), POLLOUT, 0};
            if (poll(&out, 1, static_cast<int>(GOODBYE_TIMEOUT.count())) > 0) {
                mosquitto_loop_write(s.link.client, PACKETS_PER_WAKE);
            }
        }
    }
}

// The new pause bound and attempt bound on the running connection. A pause already longer than
// the new bound ends within it.
void applyInPlace(Session& s, Config fresh) {
    const bool newBound = fresh.reconnectMax != s.config.reconnectMax;
    s.config = std::move(fresh);
    if (!newBound) {
        return;
    }
    s.backoff = ReconnectBackoff(s.config.reconnectMax);
    const auto latest = Clock::now() + std::chrono::seconds(s.config.reconnectMax);
    if (s.phase == Session::Phase::pausing && s.deadline > latest) {
        s.deadline = latest;
    }
}

}  // namespace

int reloadSession(Library& l, const ConfigFile& file, std::string& message) {
    if (l.stage == Stage::idle) {
        message = "not initialized";
        return -1;
    }
    Config fresh;
    std::string error;
    if (!configFromFile(file, fresh, error)) {
        message = error;
        report("reload refused, the settings stay as they were: %s", error.c_str());
        return -1;
    }
    reportConfigNotes(l.loadedPath, fresh);
    const std::vector<std::string> restart = keepRestartKeys(l.config, fresh);
    // A renewal writes over the same path: the content decides. Files that do not load refuse
    // the reload here rather than fail every connect after it.
    const TlsContent tlsContent = readTlsContent(fresh);
    const bool tlsChanged = tlsContent != l.tlsContent;
    if (tlsChanged && !tryTlsFiles(fresh, error)) {
        message = error;
        report("reload refused, the settings stay as they were: %s", error.c_str());
        return -1;
    }
    message.clear();
    for (const auto& key : restart) {
        message += (message.empty() ? "" : ",") + key;
    }
    if (!restart.empty()) {
        report("reload: %s keep their old value until a restart", message.c_str());
    }
    Session* s = l.stage == Stage::setUp ? l.session : nullptr;
    if (s != nullptr) {
        {
            std::lock_guard<std::mutex> lock(s->sendMutex);
            s->maxQueued = static_cast<std::size_t>(fresh.maxQueued);
            s->maxQueuedBytes = static_cast<std::size_t>(fresh.maxQueuedBytes);
            trimOutbox(*s);
        }
        {
            std::lock_guard<std::mutex> lock(s->reloadMutex);
            s->pendingConfig = std::make_unique<Config>(fresh);
            s->pendingReconnect = s->pendingReconnect || tlsChanged || connectionChanged(l.config, fresh);
            s->pendingTlsRenewal = s->pendingTlsRenewal || tlsChanged;
            std::lock_guard<std::mutex> status(l.statusMutex);
            l.lastReloadConnects = s->pendingReconnect;
            if (s->pendingReconnect) {
                s->pendingTrial = l.trialAsked = ++l.trials;
            }
        }
        wakeNetwork(*s);
        if (tlsChanged) {
            const auto names = changedTlsFiles(l.tlsContent, tlsContent);
            std::string list;
            for (const auto& name : names) {
                list += (list.empty() ? "" : ", ") + name;
            }
            reportAt(REPORT_INFO, "reload: new content in %s", list.c_str());
        }
        l.tlsContent = tlsContent;
    }
    l.config = std::move(fresh);
    reportAt(REPORT_INFO, "configuration reloaded from %s", l.loadedPath.c_str());
    return restart.empty() ? 0 : 1;
}

bool applyPendingConfig(Session& s) {
    std::unique_ptr<Config> fresh;
    bool reconnect = false;
    bool renewTls = false;
    std::uint64_t trial = 0;
    {
        std::lock_guard<std::mutex> lock(s.reloadMutex);
        fresh = std::move(s.pendingConfig);
        reconnect = std::exchange(s.pendingReconnect, false);
        renewTls = std::exchange(s.pendingTlsRenewal, false);
        trial = std::exchange(s.pendingTrial, 0);
    }
    if (!fresh) {
        return false;
    }
    if (!reconnect) {
        applyInPlace(s, std::move(*fresh));
        return false;
    }
    leaveConnection(s);
    markDisconnected(s);
    dropSocket(s.link);
    const int rc = reconfigureClient(s, *fresh, renewTls);
    if (rc != MOSQ_ERR_SUCCESS) {
        report("reload: cannot apply the new settings (%s); trying them anyway", errorText(rc).c_str());
    }
    s.config = std::move(*fresh);
    s.useV311.assign(s.config.brokers.size(),
                     s.config.protocolVersion == ProtocolVersion::v311 || selfTestForcesV311());
    s.v311Unproven.assign(s.config.brokers.size(), false);
    s.purged.assign(s.config.brokers.size(), true);
    s.current = 0;
    s.failedInRound = 0;
    s.backoff = ReconnectBackoff(s.config.reconnectMax);
    s.trial = trial;
    reportAt(REPORT_INFO, "connecting with the reloaded settings");
    beginAttempt(s);
    return true;
}

void settleTrial(Session& s, bool served, const std::string& why) {
    if (s.trial == 0) {
        return;
    }
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.statusMutex);
    l.trialSettled = std::exchange(s.trial, 0);
    l.trialOutcome = served ? 1 : -1;
    l.trialReason = why;
}

}  // namespace mqttif

extern "C" int mqttif_reloadLink(char* reason, unsigned long size) {
    mqttif::Library& l = mqttif::lib();
    std::string why;
    int outcome = 2;
    {
        std::lock_guard<std::mutex> lock(l.statusMutex);
        if (l.lastReloadConnects) {
            outcome = l.trialSettled == l.trialAsked ? l.trialOutcome : 0;
            why = outcome < 0 ? l.trialReason : std::string();
        }
    }
    if (reason != nullptr && size > 0) {
        const std::size_t length = std::min<std::size_t>(why.size(), size - 1);
        std::memcpy(reason, why.data(), length);
        reason[length] = '\0';
    }
    return outcome;
}
