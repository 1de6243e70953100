// The frame shared by the commands that talk to the logger service: one exchange, one reply.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include <picojson.h>

#include "command/MessageTypeBase.h"
#include "conn/LowerConnecter.h"
#include "convert/ConvertOfLoggerXml.h"

namespace orvvpp::command {

// Base of the device and measurement commands. It posts one request per execution
// attempt and builds the reply message; the derived class decides what is asked and what
// the reply items hold. Owned, like every command, by the one worker that runs it.
class LoggerCommand : public MessageTypeBase, public cnvt::ConvertOfLoggerXml {
public:
    ~LoggerCommand() override = default;

    // The value of the hexadecimal digits at the start of `text` (none: 0), at most
    // 2147483647; a digit run of any length is read without overflow.
    static int32_t leadingHexValue(const std::string& text);

    // The field whose text its request cannot carry (the build's UnwritableText), or empty:
    // a trial build, since the builder alone decides. Such a command is not to be posted; the
    // factory answers it with the failure reply.
    std::string unpostableField() const;
    // Hands the command element over, for that reply.
    picojson::object takeElement() { return std::move(_json); }

protected:
    // Where exchange() writes the request line: before posting it or once it has been posted.
    enum class RequestLog { BeforeSending, AfterSending };
    // Whether the reply number writes the line that tells which number was chosen.
    enum class NumberLog { Written, Silent };

    LoggerCommand(picojson::object json, const std::string& name, const std::string& traceId);

    // Calls `readElement` for each object of the element's "command" array, in order. A
    // "command" that is not an array of objects ends the reading with "JSON ERROR" on
    // standard error and a warning naming `className`; what was read so far stays.
    void readCommand(const std::string& className, const std::function<void(const picojson::object&)>& readElement);
    // Copies the string member `key` of `element` into `target`; other types leave it alone.
    void readString(const picojson::object& element, const std::string& key, std::string& target);

    // One text of the device data and the field it came from.
    struct NamedValue {
        const std::string& field;
        const std::string& value;
    };
    // The command's request with `requestId`; UnwritableText for a text it cannot carry.
    virtual std::string buildRequest(const std::string& requestId) const = 0;
    // The device-form request with `values`, keyed "1", "2", ... in their order.
    std::string deviceRequest(const std::string& requestId, std::initializer_list<NamedValue> values) const;
    // Makes a new request id, builds the request and posts it; a request that cannot be built
    // is not posted (the connecter's empty-request code).
    int32_t exchangeRequest(RequestLog when);
    // Posts `request` with a fresh response record and takes the send time: 0 on success,
    // 1 for the logger status "FAILURE", otherwise the connecter's code.
    int32_t exchange(const std::string& request, RequestLog when);

    // Reads a received reply once, for the status test and for the output built later: its
    // status into `status`, and what the command reports of it. By default the <p x> data
    // (responseData()).
    virtual void readReply(const std::string& reply, std::string& status);
    // False (with the error line) when the command element is empty.
    bool hasCommandJson() const;
    // Status and <p x> data of the last response (read once, when it arrived).
    const std::string& responseStatus() const { return _responseStatus; }
    const DataMap& responseData() const { return _responseData; }

    // "stime", "number" and "type" of the last exchange with the given number.
    picojson::object exchangeMembers(double number) const;
    // A device item's "stime", "status", "number" (current time with "countup_number") and "type".
    picojson::object commonValues(const std::string& status, NumberLog log) const;
    // The message {"timestamp", "values", "trace_id"} over `top`, serialised compactly.
    std::string buildMessage(picojson::array values, picojson::object top = picojson::object()) const;

    std::string _requestId;
    std::string _sendTime;
    conn::LowerConnecter _lowerConnecter;

private:
    double replyNumber(NumberLog log) const;

    // What the last exchange's reply said; empty when it brought none.
    std::string _responseStatus;
    DataMap _responseData;
};

}  // namespace orvvpp::command
