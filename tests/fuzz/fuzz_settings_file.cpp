// Fuzz target: the settings file's text through the settings reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "data/SettingData.h"

namespace {

const char* const TEXT_KEYS[] = {"cmd_substrate_code", "cmd_ssid_generater", "platform", "file_group",
                                 "systemsetting_xml",  "appver",             "logger_url", "log_dir",
                                 "log_file",           "pcs",                "meter",     "battery"};
const char* const NUMBER_KEYS[] = {"execute_wait_interval", "ack_timeout", "setting_wait", "num_concurrent_exec",
                                   "exec_retry_num", "exec_retry_wait_interval", "retry_num", "retry_interval",
                                   "timeout", "connect_timeout", "log_max_bytes", "log_counts", "log_level",
                                   "output_stdout", "response_with_orgmsg", "max_workers", "max_waiting",
                                   "max_waiting_bytes", "max_command_bytes"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vppcmd_fuzz::quietProcess();
    return 0;
}

// The text entry reads what the file would hold, without the group file and the generator
// programs: a fuzzer must never run the commands a settings text names.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    int result = -1;
    auto settings = orvvpp::data::SettingData::fromSettingText(vppcmd_fuzz::inputText(data, size), result);
    using orvvpp::data::SettingData;
    if ((result != 0 && result != 2) || (result == 2) != (settings->getFileResult() == SettingData::FILE_NOT_JSON)) {
        std::abort();
    }
    // What --check-config prints of a text.
    for (const auto& ignored : settings->getIgnoredSettings()) {
        if (ignored.reason.empty()) {
            std::abort();
        }
    }
    for (const char* key : TEXT_KEYS) {
        (void)settings->getStringValue(key);
    }
    for (const char* key : NUMBER_KEYS) {
        (void)settings->getIntValue(key);
    }
    // Whatever the text, every number lies within its row's range.
    for (std::size_t i = 0; i < orvvpp::data::settingKeyCount(); ++i) {
        const auto& key = orvvpp::data::settingKeys()[i];
        const int32_t value = settings->getIntValue(key.lookup);
        if (key.type == orvvpp::data::KeyType::Number && (value < key.min || value > key.max)) {
            std::abort();
        }
    }
    (void)settings->getBoolValue("countup_number");
    (void)settings->getBoolValue("keep_alive");
    (void)settings->getLogFilePath();
    return 0;
}
