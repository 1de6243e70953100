// Fuzz target: the MQTT layer's JSON configuration through its reader and checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "mqttif_config.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vppcmd_fuzz::quietProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    mqttif::Config config;
    std::string error;
    if (mqttif::parseConfig(vppcmd_fuzz::inputText(data, size), "fuzz.conf", config, error)) {
        // What the layer relies on once a configuration has been accepted.
        if (config.brokerHost.empty() || config.brokerPort < 1 || config.brokerPort > 65535 || config.qos < 0 ||
            config.qos > 2 || config.clientId.empty() || config.topicSub.empty() || config.topicPub.empty()) {
            std::abort();
        }
    } else if (error.empty()) {
        std::abort();
    }
    return 0;
}
