// Fuzz target: the settings file's text through the settings reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "data/SettingData.h"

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
    // Whatever the text, every number lies within its row's range.
    for (std::size_t i = 0; i < orvvpp::data::settingKeyCount(); ++i) {
        const auto& key = orvvpp::data::settingKeys()[i];
        (void)settings->valueText(key);
        if (key.type != orvvpp::data::KeyType::Number) {
            continue;
        }
        const int32_t value = settings->number(orvvpp::data::NumberKey{key.row});
        if (value < key.min || value > key.max) {
            std::abort();
        }
    }
    (void)settings->getLogFilePath();
    return 0;
}
