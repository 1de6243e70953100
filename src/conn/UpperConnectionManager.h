// The daemon's link to the remote server through the MQTT interface library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "data/SettingData.h"

namespace orvvpp::conn {

// Owned by dez_cmd; created at start-up, destroyed at teardown (which closes the library).
class UpperConnectionManager {
public:
    using Receiver = void (*)(const char* topic, const char* message);

    UpperConnectionManager();
    virtual ~UpperConnectionManager();

    int32_t initConn();
    int32_t getStatus() const;
    int32_t getConnectStatus() const;
    std::string getPubTopic() const;
    std::string getSubTopic() const;
    void setReceiver(Receiver receiver);
    int32_t dataSender(std::string message);

private:
    int32_t _status = 0;  // main thread only
    std::shared_ptr<spdlog::logger> _logger;
    data::SettingData* _setting = nullptr;
    std::string _pubTopic;  // written by initConn before other threads start
    std::string _subTopic;
};

}  // namespace orvvpp::conn
