// Shared set-up of the MQTT layer tests: configuration files, sessions and a receive function.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "MqttTestClient.h"
#include "TestSupport.h"

namespace vppcmd_test {

// What the receive function `collect` was given, kept for the test that registered it.
class Received {
public:
    static void collect(const char* topic, const char* message);
    static std::vector<MqttTestClient::Message> all();
    static bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    static void clear();
};

// Leaves the layer closed, the configuration look-up at its default and MQTTIF_CONF unset
// before and after each test.
class MqttifTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes a configuration for `uri` with the extra JSON members `members` (", "-separated,
    // without braces) and selects it with mqttif_setConfigPath. Returns the file's path.
    std::string useConfig(const std::string& uri, const std::string& members = "");
    // initialize, setMode and setup, each expected to succeed.
    void openSession();

    TempDir _dir;
};

// The messages the layer's drop lines in `err` count, over every line that starts with `line`
// (the count follows it): a burst may be told in more than one line.
unsigned long long droppedInLines(const std::string& err, const std::string& line);

// `text` as a JSON string literal (no escaping needed for the tests' texts).
std::string quoted(const std::string& text);

}  // namespace vppcmd_test
