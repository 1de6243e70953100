// Shared set-up of the MQTT layer tests.
#include "MqttifFixture.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "mqttif.h"

namespace vppcmd_test {

namespace {

// The store is file-scope state, so every test shares it through the static members of Received;
// SetUp clears it before each test.
std::mutex receivedMutex;  // guards receivedMessages
std::condition_variable receivedChanged;
std::vector<MqttTestClient::Message> receivedMessages;

}  // namespace

// Appends under the lock and then wakes every thread blocked in waitFor, so a waiter re-checks its
// count after each new message.
void Received::collect(const char* topic, const char* message) {
    std::lock_guard<std::mutex> lock(receivedMutex);
    receivedMessages.push_back({topic, message});
    receivedChanged.notify_all();
}

std::vector<MqttTestClient::Message> Received::all() {
    std::lock_guard<std::mutex> lock(receivedMutex);
    return receivedMessages;
}

// Counts every message since the last clear, not only new ones. For example, after two messages,
// waitFor(2) returns true at once. It returns false only if the timeout passes with fewer than
// count messages held.
bool Received::waitFor(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(receivedMutex);
    return receivedChanged.wait_for(lock, timeout, [count] { return receivedMessages.size() >= count; });
}

void Received::clear() {
    std::lock_guard<std::mutex> lock(receivedMutex);
    receivedMessages.clear();
}

// destroy runs first so that a session left open by an earlier test is closed before the store is
// cleared for this one.
void MqttifTest::SetUp() {
    destroy();
    unsetenv("MQTTIF_CONF");
    mqttif_setConfigPath(nullptr);
    Received::clear();
}

void MqttifTest::TearDown() {
    destroy();
    unsetenv("MQTTIF_CONF");
    mqttif_setConfigPath(nullptr);
}

std::string MqttifTest::useConfig(const std::string& uri, const std::string& members) {
    std::string json = "{\"broker_uri\": " + quoted(uri) + ", \"connect_timeout\": 5";
    if (!members.empty()) {
        json += ", " + members;
    }
    json += "}";
    const std::string path = _dir.write("mqttif.conf", json);
    mqttif_setConfigPath(path.c_str());
    return path;
}

void MqttifTest::openSession() {
    ASSERT_EQ(initialize(), 0);
    ASSERT_EQ(setMode(MODE_MQTT), 0);
    ASSERT_EQ(setup(APP_DEZ), 0);
}

// Sums the number after each occurrence of line. For example, "drop 3 ... drop 4" with line "drop
// " gives 7. stoull throws when no digits follow an occurrence. The search resumes one character
// past each match.
unsigned long long droppedInLines(const std::string& err, const std::string& line) {
    unsigned long long total = 0;
    for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) {
        total += std::stoull(err.substr(at + line.size()));
    }
    return total;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace vppcmd_test
