// The reload: both files read again, checked, and applied live. Runs on the main thread, at a
// SIGHUP.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/AppContext.h"
#include "app/ConfigCheck.h"
#include "app/MainLoop.h"
#include "conn/MqttLayer.h"
#include "data/SettingData.h"

namespace orvvpp::app {

// Owned by dez_cmd; main thread only.
class Reload {
public:
    Reload(AppContext& context, MainLoop& loop);

    // Notes the MQTT layer's file as the start read it.
    void rememberMqttFile();
    // Reads each file once and refuses only what a start refuses too: on such an error keeps
    // every setting, else applies the live keys, with the start's warning for a value replaced
    // by its default, and names the others. Answers the `vppcmd --reload` requests that were
    // there when it began; when the reload began a new broker connection, once that connection's
    // outcome is known (see poll).
    void run();
    // Each pass of the main loop: answers the reload that waits for its new connection once the
    // layer knows the outcome or the wait's bound passed.
    void poll();

private:
    // True when the MQTT layer took its file again (`took` set), or had nothing to take; false
    // with `why` when it refused.
    bool reloadMqtt(const conn::MqttFile& file, std::vector<std::string>& applied, std::vector<std::string>& restart,
                    ConfigError& why, bool& took);
    // READY=1 with the status, and the answer to each of `requests`; `refused` empty: applied.
    void answer(const std::vector<std::string>& requests, const std::string& refused, const std::string& link = "");
    // The start's warning for each value of `fresh` replaced by its default or ignored.
    void warnIgnoredSettings(const data::SettingData& fresh);
    // The action of each apply hook: puts a changed live key into effect where it was copied.
    data::ApplyHooks applyHooks();

    // A reload applied that waits for the outcome of its new connection; main thread.
    struct LinkWait {
        bool active = false;
        std::vector<std::string> requests;
        std::chrono::steady_clock::time_point deadline;
    };

    AppContext& _ctx;
    LinkWait _linkWait;
    MainLoop& _loop;
    std::string _mqttText;  // the MQTT layer's file as last applied
    const std::string _answerFolder;  // empty: no answer is written
};

}  // namespace orvvpp::app
