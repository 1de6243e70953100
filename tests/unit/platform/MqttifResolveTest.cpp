// Broker names resolved off the network thread: a resolver that never answers holds up neither failover nor destroy.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "MosquittoBroker.h"
#include "MqttifFixture.h"
#include "mqttif.h"
#include "mqttif_internal.h"

namespace vppcmd_test {
namespace {

// A resolver that answers nothing for hang.test until the test ends, as one behind a name
// server that drops every query.
class HangingResolver {
public:
    static void resolve(const std::string& host, std::vector<std::string>& addresses, std::string& error) {
        ++calls;
        if (host != "hang.test") {
            mqttif::systemResolve(host, addresses, error);
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        released.wait_for(lock, std::chrono::seconds(60), [] { return done; });
        error = "released by the test";
    }
    static void release() {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        released.notify_all();
    }

    static std::atomic<int> calls;
    static std::mutex mutex;
    static std::condition_variable released;
    static bool done;
};

std::atomic<int> HangingResolver::calls{0};
std::mutex HangingResolver::mutex;
std::condition_variable HangingResolver::released;
bool HangingResolver::done = false;

class MqttifResolveTest : public MqttifTest {
protected:
    void SetUp() override {
        MqttifTest::SetUp();
        HangingResolver::calls = 0;
        {
            std::lock_guard<std::mutex> lock(HangingResolver::mutex);
            HangingResolver::done = false;
        }
        mqttif::setResolver(HangingResolver::resolve);
        const std::string hanging = "tcp://hang.test:" + std::to_string(_broker.port());
        useConfig(hanging, R"("broker_uri": [)" + quoted(hanging) + ", " + quoted(_broker.uri()) +
                               R"(], "connect_timeout_ms": 2000, "reconnect_max": 1)");
    }
    void TearDown() override {
        MqttifTest::TearDown();
        HangingResolver::release();
        mqttif::setResolver(nullptr);
    }

    MosquittoBroker _broker;
};

TEST_F(MqttifResolveTest, ANameThatIsNeverResolvedIsAFailedAttemptAndTheNextBrokerServes) {
    ASSERT_EQ(initialize(), 0);
    ASSERT_EQ(setMode(MODE_MQTT), 0);
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    const int rc = setup(APP_DEZ);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0) << err;
    EXPECT_EQ(getConnectStatus(), 1);
    // connect_timeout is 2 s; the margin is for a loaded machine, not for the lookup.
    EXPECT_LT(took, std::chrono::seconds(2 + 3)) << err;
    EXPECT_NE(err.find("mqttif: cannot connect to tcp://hang.test:" + std::to_string(_broker.port()) +
                       ": name resolution timed out"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("mqttif: connected to " + _broker.uri()), std::string::npos) << err;
}

// A look-up that ran out of time and one never started because too many still hang say so
// apart: the second points at the name server, not at the time-out.
TEST_F(MqttifResolveTest, TooManyHangingLookUpsAreToldApartFromATimeOut) {
    mqttif::Session session{mqttif::Config{}};
    std::vector<std::string> addresses;
    std::vector<std::string> errors;
    for (int i = 0; i < 20; ++i) {
        std::string error;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        ASSERT_EQ(mqttif::resolveHost(session, "hang.test", deadline, addresses, error), mqttif::Resolution::failed);
        errors.push_back(error);
    }
    const std::string tooMany = "name resolution not started: 8 earlier look-ups still hang";
    EXPECT_NE(std::find(errors.begin(), errors.end(), "name resolution timed out"), errors.end());
    EXPECT_EQ(errors.back(), tooMany);
    for (const auto& error : errors) {
        EXPECT_TRUE(error == "name resolution timed out" || error == tooMany) << error;
    }
}

TEST_F(MqttifResolveTest, DestroyIsPromptWhileALookupHangs) {
    ASSERT_EQ(initialize(), 0);
    ASSERT_EQ(setMode(MODE_MQTT), 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(setup(APP_DEZ), 0);
    const int before = HangingResolver::calls.load();
    _broker.stop();  // the next attempt goes to hang.test again
    const bool looking = waitFor([before] { return HangingResolver::calls.load() > before; }, std::chrono::seconds(30));
    const auto start = std::chrono::steady_clock::now();
    destroy();
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(looking) << err;
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << err;
}

}  // namespace
}  // namespace vppcmd_test
