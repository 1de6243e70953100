// The reload: both files read again, checked, and applied live. Runs on the main thread, at a
// SIGHUP.
#pragma once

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
    // Reads each file once and checks it as --check-config does: on an error keeps every
    // setting, else applies the live keys and names the others. Answers the `vppcmd --reload`
    // requests that were there when it began.
    void run();

private:
    // True when the MQTT layer took its file again, or had nothing to take; false with `why`
    // when it refused.
    bool reloadMqtt(const conn::MqttFile& file, std::vector<std::string>& applied, std::vector<std::string>& restart,
                    ConfigError& why);
    // READY=1 with the status, and the answer to each of `requests`; `refused` empty: applied.
    void answer(const std::vector<std::string>& requests, const std::string& refused);
    // The action of each apply hook: puts a changed live key into effect where it was copied.
    data::ApplyHooks applyHooks();

    AppContext& _ctx;
    MainLoop& _loop;
    std::string _mqttText;  // the MQTT layer's file as last applied
    const std::string _answerFolder;  // empty: no answer is written
};

}  // namespace orvvpp::app
