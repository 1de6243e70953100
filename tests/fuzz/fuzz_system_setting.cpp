// Fuzz target: the gateway's system settings XML through the analysis of its logger element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "convert/ConvertOfLoggerXml.h"

using orvvpp::cnvt::ConvertOfLoggerXml;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vppcmd_fuzz::quietProcess();
    return 0;
}

// The first byte picks the platform ('0' tarolink, '1' stonewake, by its lowest bit), the rest
// is the file's content.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string platform = (data[0] & 1) != 0 ? "stonewake" : "tarolink";
    ConvertOfLoggerXml::RecordMap devices;
    ConvertOfLoggerXml::ChannelTable channels;
    const int32_t found = ConvertOfLoggerXml().analyzeLoggerSettingText(vppcmd_fuzz::inputText(data + 1, size - 1),
                                                                        devices, platform, channels);
    // A count of records, or one of the three failures, which leave the records alone.
    if (found < ConvertOfLoggerXml::SETTING_NO_PLANTID || (found < 0 && !devices.empty()) ||
        (found >= 0 && devices.size() > static_cast<std::size_t>(found))) {
        std::abort();
    }
    return 0;
}
