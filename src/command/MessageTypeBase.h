// Base class of every command object: common fields, flags, time stamps and shell commands.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <picojson.h>
#include <spdlog/spdlog.h>

#include "command/ResponseData.h"
#include "data/SettingData.h"

namespace orvvpp::command {

// A command made by MessageTypeFactory from one element of a server message. The
// worker that runs it owns it; no other thread touches it.
class MessageTypeBase {
public:
    // Supplies "now" to getTimestamp; the system clock unless a test fixes it.
    using TimeSource = std::function<timeval()>;

    MessageTypeBase(picojson::object json, const std::string& name, const std::string& traceId);
    MessageTypeBase(picojson::object json, const std::string& name);
    virtual ~MessageTypeBase();

    MessageTypeBase(const MessageTypeBase&) = delete;
    MessageTypeBase& operator=(const MessageTypeBase&) = delete;

    // 0 when done; anything else asks the worker to try again.
    virtual int32_t execCommand();
    // The JSON text to publish; empty when there is nothing to publish.
    virtual std::string getOutputData();
    virtual void setCommandName(const std::string& name);

    const std::string& getCommandName() const;
    bool hasExecution() const;
    bool hasOutput() const;
    const std::string& getTraceId() const;

    void setTimeSource(TimeSource source);

protected:
    // Runs `command` through the shell and appends its standard output to `output`;
    // `status` receives the raw wait status. False when the shell could not be started.
    bool _execCmd(const char* command, std::string& output, int& status);
    // The current time stamp from the time source.
    std::string getTimestamp() const;
    // The current time from the time source.
    timeval currentTime() const;

    std::string _name;
    bool _hasExecution = false;
    bool _hasOutput = false;
    picojson::object _json;
    std::string _loggerId;
    std::string _plantId;
    std::string _type;
    uint64_t _number = 0;
    std::string _commandType;
    std::string _traceId;
    std::unique_ptr<ResponseData> _response;
    data::SettingData* _setting = nullptr;  // not owned
    std::shared_ptr<spdlog::logger> _logger;

private:
    void readCommonFields();

    TimeSource _timeSource;
};

}  // namespace orvvpp::command
