// Settings and a loopback logger service for the command targets.
#include "FuzzCommand.h"

#include <cstdlib>

#include <picojson.h>

#include "wire/JsonParse.h"
#include "data/SettingData.h"

namespace vppcmd_fuzz {

const char* const SUCCESS_REPLY =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><commandResponse id=\"LG01_20261212153001\" loggerId=\"LG01\" "
    "plantId=\"PL01\"><status>SUCCESS</status><responseData><p x=\"1\">01010300000002C40B</p>"
    "<p x=\"2\">0101010304000A0014DA3E</p></responseData></commandResponse>";

// Each call quiets logging, sets the reply and builds the settings again; only the logger is
// created once, through the static pointer.
LoopbackLogger& startCommandFuzzing() {
    quietProcess();
    // Never destroyed: commands may post until the very end of the process.
    static LoopbackLogger* const logger = new LoopbackLogger();
    // The reply is set before the settings point anything at the logger, so even the first post is
    // answered with the success body.
    logger->reply(SUCCESS_REPLY);
    // A retry_num of 0 gives one attempt per post; the logger URL carries the port that the kernel
    // picked for the loopback listener.
    createSettings(R"({"cmd_substrate_code":"true","cmd_ssid_generater":"true",)"
                   R"("mqtt":{"platform":"tarolink","file_group":""},)"
                   R"("hello":{"systemsetting_xml":""},)"
                   R"("http_conn":{"retry_num":0,"retry_interval":0,"timeout":10000,"connect_timeout":5000},)"
                   R"("logger_http":{"logger_url":")" +
                   logger->url() + R"(","keep_alive":true}})");
    // Marks channel "3" as a TCP channel in the settings singleton that createSettings just made.
    orvvpp::data::SettingData::getInstance()->setChannelTcpList({{"3", true}});
    return *logger;
}

void checkOutput(const std::string& output) {
    if (output.empty()) {
        return;
    }
    picojson::value parsed;
    // A parse error or any JSON other than an object aborts, which the fuzzer records as a crash.
    if (!orvvpp::wire::parseJson(output, parsed).empty() || !parsed.is<picojson::object>()) {
        std::abort();
    }
}

}  // namespace vppcmd_fuzz
