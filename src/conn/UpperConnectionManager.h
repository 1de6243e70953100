// The daemon's link to the remote server through the MQTT interface library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "data/SettingData.h"
#include "store/ResultStore.h"

namespace orvvpp::conn {

// Owned by dez_cmd; created at start-up, destroyed at teardown (which closes the library).
class UpperConnectionManager {
public:
    using Receiver = void (*)(const char* topic, const char* message);
    // Told how a result sent with dataSenderTagged ended, on the MQTT layer's threads or on a
    // thread that calls into it, never under its locks; it must not call back into the layer.
    using DoneHandler = void (*)(uint64_t tag, store::Done how);

    // Stage values: 0 constructed, 1 set up, or the negative code of the set-up step that failed.
    static constexpr int32_t STAGE_NOT_CONNECTED = 0;
    static constexpr int32_t STAGE_SET_UP = 1;
    static constexpr int32_t STAGE_INITIALIZE_FAILED = -1;
    static constexpr int32_t STAGE_SET_MODE_FAILED = -2;
    static constexpr int32_t STAGE_SETUP_FAILED = -3;
    static constexpr int32_t STAGE_TOPIC_PUB_FAILED = -4;
    static constexpr int32_t STAGE_TOPIC_SUB_FAILED = -5;

    // Bytes of work space handed to the library on every send (one buffer per sending thread).
    static constexpr std::size_t SEND_SCRATCH_SIZE = 512000;

    UpperConnectionManager();
    virtual ~UpperConnectionManager();

    int32_t initConn();
    // initConn gives up early once `fd` is readable (a pending stop signal); -1: never.
    void setStopDescriptor(int fd);
    int32_t getStatus() const;
    int32_t getConnectStatus() const;
    std::string getPubTopic() const;
    std::string getSubTopic() const;
    void setReceiver(Receiver receiver);
    int32_t dataSender(std::string message);
    // As dataSender; once accepted (0), `tag` (0: untracked) comes back exactly once through the
    // done handler, at the latest during the destruction.
    int32_t dataSenderTagged(const std::string& message, uint64_t tag);
    // Any thread; nullptr: none. Stays registered through the destruction, whose lost results
    // it is told.
    static void setDoneHandler(DoneHandler handler);
    // Network thread, from inside the receive function only: hands the reply `message` to the
    // layer's outbox without waiting for the layer, which may be closing the session; the final
    // flush sends it within the stop's bound. True when accepted. Counted in stopReplies.
    static bool replyInReceive(const std::string& message);
    // The replies handed over by replyInReceive since the start, and those among them that the
    // layer could not send (or the broker refused) in the end. Any thread; final after destruction.
    struct StopReplies {
        std::uint64_t handed = 0;
        std::uint64_t unsent = 0;
    };
    static StopReplies stopReplies();
    // Main thread, as a stop begins: no further command is taken from the broker. Waits at most
    // `timeout` for the broker's answer; true once nothing more can arrive on this connection.
    bool stopIntake(std::chrono::milliseconds timeout);
    // The library's one-line account of the broker link, for the service manager's status.
    std::string linkStatus() const;

private:
    // Flushes the log, records `stage` and returns it.
    int32_t failStep(int32_t stage);
    int32_t learnTopics();

    int32_t _status = STAGE_NOT_CONNECTED;  // main thread only
    std::shared_ptr<spdlog::logger> _logger;
    data::SettingData* _setting = nullptr;
    std::string _pubTopic;  // written by initConn before other threads start
    std::string _subTopic;
};

}  // namespace orvvpp::conn
