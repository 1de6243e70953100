// The daemon's MQTT session: set-up through the MQTT interface library, topics, receive and send.
#include "conn/UpperConnectionManager.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>

#include "wire/LogLocation.h"
#include "mqttif.h"
#include "mqttif_status.h"

namespace orvvpp::conn {

namespace {

const char* outcome(int result) { return result == 0 ? "success" : "failed"; }

// The buffer's content is undefined after a failed call, so the topic is then shown empty.
std::string topicFrom(int result, const char* buffer) {
    return result == 0 ? std::string(buffer, strnlen(buffer, MQTTIF_TOPIC_BUFFER_SIZE)) : std::string();
}

// The MQTT layer's state lines (link lost, refused, moved, restored, unreachable, messages never
// sent at the stop) in the log file too, at the level the layer gives (spdlog's numbering).
void writeLinkReport(int level, const char* line) {
    if (const auto logger = spdlog::get("dez")) {
        const auto spdLevel = level <= 2 ? spdlog::level::info : level == 3 ? spdlog::level::warn : spdlog::level::err;
        logger->log(spdLevel, DEZ_AT("  MQTT link : {}"), line != nullptr ? line : "");
        // Rare (a repeated failure is written once a minute), and read while the link is down.
        logger->flush();
    }
}

std::atomic<UpperConnectionManager::DoneHandler> doneHandler{nullptr};

// The one tag of the replies handed over from inside the receive function; the store's tags
// (its record ids) never come near it.
constexpr unsigned long long REPLY_IN_RECEIVE_TAG = 1ULL << 63;
std::atomic<std::uint64_t> repliesHanded{0};
std::atomic<std::uint64_t> repliesUnsent{0};

// The layer's outcome in the store's terms; anything unknown counts as lost, so that the
// result is sent again rather than forgotten.
void forwardDone(unsigned long long tag, int how) {
    if (tag == REPLY_IN_RECEIVE_TAG) {
        if (how != MQTTIF_DONE_ACKNOWLEDGED) {
            repliesUnsent.fetch_add(1);
        }
        return;
    }
    const auto handler = doneHandler.load();
    if (handler == nullptr) {
        return;
    }
    const store::Done done = how == MQTTIF_DONE_ACKNOWLEDGED ? store::Done::acknowledged
                             : how == MQTTIF_DONE_REFUSED    ? store::Done::refused
                                                             : store::Done::lost;
    handler(tag, done);
}

// Work space the library may use during a send: one per sending thread, made at its first send
// and freed when the thread ends, since a publish is too frequent to pay for half a megabyte.
char* sendScratch() {
    thread_local const std::unique_ptr<char[]> scratch(new char[UpperConnectionManager::SEND_SCRATCH_SIZE]);
    return scratch.get();
}

}  // namespace

UpperConnectionManager::UpperConnectionManager()
    : _logger(spdlog::get("dez")), _setting(data::SettingData::getInstance()) {
    mqttif_setReport(writeLinkReport);
    // Always: the replies handed over at a stop are counted through it, with or without the store.
    mqttif_setDone(forwardDone);
}

// The sink stays registered through destroy, whose count of unsent messages it writes.
UpperConnectionManager::~UpperConnectionManager() {
    ::destroy();
    mqttif_setReport(nullptr);
}

int32_t UpperConnectionManager::failStep(int32_t stage) {
    _logger->flush();
    _status = stage;
    return stage;
}

int32_t UpperConnectionManager::initConn() {
    int result = initialize();
    _logger->info(DEZ_AT("  MQTT Communication : initialize -> {}"), outcome(result));
    if (result != 0) {
        return failStep(STAGE_INITIALIZE_FAILED);
    }
    result = setMode(MODE_MQTT);
    _logger->info(DEZ_AT("  MQTT Communication : setMode({}) -> {}"), "MODE_MQTT", outcome(result));
    if (result != 0) {
        return failStep(STAGE_SET_MODE_FAILED);
    }
    result = setup(APP_DEZ);
    _logger->info(DEZ_AT("  MQTT Communication : setup({}) -> {} "), "APP_DEZ", outcome(result));
    if (result != 0) {
        return failStep(STAGE_SETUP_FAILED);
    }
    _status = STAGE_SET_UP;
    return learnTopics();
}

int32_t UpperConnectionManager::learnTopics() {
    char pubBuffer[MQTTIF_TOPIC_BUFFER_SIZE];
    int result = getTopicPub(pubBuffer);
    const std::string pubTopic = topicFrom(result, pubBuffer);
    _logger->info(DEZ_AT("  MQTT Communication : getTopicPub() -> {} : publisher topic -> {}"),
                  outcome(result), pubTopic);
    if (result != 0) {
        return failStep(STAGE_TOPIC_PUB_FAILED);
    }
    _pubTopic = pubTopic;

    char subBuffer[MQTTIF_TOPIC_BUFFER_SIZE];
    result = getTopicSub(subBuffer);
    const std::string subTopic = topicFrom(result, subBuffer);
    _logger->info(DEZ_AT("  MQTT Communication : getTopicSub() -> {} : subscriber topic -> {}"),
                  outcome(result), subTopic);
    if (result != 0) {
        return failStep(STAGE_TOPIC_SUB_FAILED);
    }
    _subTopic = subTopic;
    return 0;
}

int32_t UpperConnectionManager::getStatus() const { return _status; }

int32_t UpperConnectionManager::getConnectStatus() const { return ::getConnectStatus(); }

std::string UpperConnectionManager::getPubTopic() const { return _pubTopic; }

std::string UpperConnectionManager::getSubTopic() const { return _subTopic; }

void UpperConnectionManager::setReceiver(Receiver receiver) {
    _logger->debug(DEZ_AT("  setReceiver"));
    setReceive(receiver);
}

int32_t UpperConnectionManager::dataSender(std::string message) {
    _logger->debug(DEZ_AT("  in dataSender : send data -> {}"), message);
    const bool linkUp = ::getConnectStatus() == 1;
    const int32_t result = dataSend(1, 0, message.c_str(), sendScratch());
    // Accepted while the link is down, the message only waits in the layer's queue.
    _logger->debug(DEZ_AT("  in dataSender : send end : result -> {}"),
                   result == 0 && !linkUp ? "queued" : outcome(result));
    return result;
}

int32_t UpperConnectionManager::dataSenderTagged(const std::string& message, uint64_t tag) {
    _logger->debug(DEZ_AT("  in dataSenderTagged : send data -> {} : tag {}"), message, tag);
    const int32_t result = mqttif_sendTagged(message.c_str(), tag);
    _logger->debug(DEZ_AT("  in dataSenderTagged : send end : tag {} : result -> {}"), tag, outcome(result));
    return result;
}

void UpperConnectionManager::setDoneHandler(DoneHandler handler) { doneHandler.store(handler); }

bool UpperConnectionManager::replyInReceive(const std::string& message) {
    if (mqttif_replyInReceive(message.c_str(), REPLY_IN_RECEIVE_TAG) != 0) {
        return false;
    }
    repliesHanded.fetch_add(1);
    return true;
}

UpperConnectionManager::StopReplies UpperConnectionManager::stopReplies() {
    StopReplies replies;
    replies.handed = repliesHanded.load();
    replies.unsent = repliesUnsent.load();
    return replies;
}

void UpperConnectionManager::setStopDescriptor(int fd) { mqttif::setStopDescriptor(fd); }

bool UpperConnectionManager::stopIntake(std::chrono::milliseconds timeout) {
    const auto ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), INT_MAX));
    return mqttif_unsubscribe(ms) != 0;  // -1: no session, so nothing can arrive either
}

std::string UpperConnectionManager::linkStatus() const { return mqttif::statusText(); }

}  // namespace orvvpp::conn
