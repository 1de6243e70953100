// The MQTT layer over TLS against a real mosquitto with certificates made for the test.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "MosquittoBroker.h"
#include "MqttRelay.h"
#include "MqttTestClient.h"
#include "MqttifFixture.h"
#include "mqttif.h"
#include "mqttif_internal.h"

namespace vppcmd_test {
namespace {

// Every certificate is made by running this program; without it the TLS tests are skipped.
constexpr const char* OPENSSL = "/usr/bin/openssl";

// A test CA, a second unrelated CA, a broker certificate for 127.0.0.1 and broker.test signed by
// the first and client certificates signed by each, all made with the openssl program in a
// private folder.
class Certificates {
public:
    // Files are made in order, the CAs before the certificates they sign; the chain stops at the
    // first failed command and leaves ok() false.
    Certificates() {
        _ok = makeCa("ca") && makeCa("other-ca") && makeServerCertificate("server", "ca") &&
              makeServerCertificate("other-server", "other-ca") && makeClientCertificate("client", "ca") &&
              makeClientCertificate("stranger", "other-ca");
    }
    bool ok() const { return _ok; }
    std::string path(const std::string& name) const { return _dir.path() + "/" + name; }

private:
    // Each command runs inside the temporary folder, so relative file names land there; its output
    // goes to openssl.log, and success means exit status 0.
    bool run(const std::string& arguments) const {
        const std::string command = "cd '" + _dir.path() + "' && " + OPENSSL + " " + arguments + " >openssl.log 2>&1";
        return std::system(command.c_str()) == 0;
    }
    // A self-signed CA certificate with a new P-256 key, unencrypted (-nodes) and valid for two
    // days.
    bool makeCa(const std::string& name) const {
        return run("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " + name +
                   ".key -out " + name + ".crt -subj '/CN=vppcmd " + name + "'");
    }
    bool makeServerCertificate(const std::string& name, const std::string& ca) const {
        _dir.write("san.cnf", "subjectAltName=IP:127.0.0.1,DNS:broker.test\n");
        // First a key and signing request, then the request signed by the named CA with the
        // subjectAltName added.
        return run("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " +
                   name + ".csr -subj '/CN=127.0.0.1'") &&
               run("x509 -req -in " + name + ".csr -CA " + ca + ".crt -CAkey " + ca + ".key -CAcreateserial -days 2 "
                   "-extfile san.cnf -out " + name + ".crt");
    }
    // Same two steps as for the server, without the subjectAltName, since only the broker's name
    // is checked.
    bool makeClientCertificate(const std::string& name, const std::string& ca) const {
        return run("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " +
                   name + ".csr -subj '/CN=vppcmd " + name + "'") &&
               run("x509 -req -in " + name + ".csr -CA " + ca + ".crt -CAkey " + ca + ".key -CAcreateserial -days 2 -out " +
                   name + ".crt");
    }

    // All files live in this folder and go with it.
    TempDir _dir;
    bool _ok = false;
};

struct TlsCase {
    const char* name;
    // An empty string selects the system's store, which does not hold the test CA.
    const char* caFile;  // file of Certificates, or "" for the system's trust store
    const char* host;    // host name put into the broker address
    bool connects;
    const char* cause;  // OpenSSL's reason in the failure line
};

void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class TlsBrokerTest : public MqttifTest {
protected:
    // The program check comes before the certificate check, so a missing openssl skips the test
    // instead of failing it.
    void startBroker(bool requireClientCertificate) {
        if (access(OPENSSL, X_OK) != 0) {
            // GTEST_SKIP only returns from this helper; a test body that calls it directly must
            // check _broker itself.
            GTEST_SKIP() << OPENSSL << " is needed to make the test certificates";
        }
        ASSERT_TRUE(_certificates.ok());
        // The broker serves server.crt signed by ca.crt and, when asked, requires a client
        // certificate trusted by ca.crt.
        _broker = std::make_unique<MosquittoBroker>(
            MosquittoBroker::TlsFiles{_certificates.path("ca.crt"), _certificates.path("server.crt"),
                                      _certificates.path("server.key"), requireClientCertificate});
    }

    // setup's result, with what the layer said on stderr.
    bool setupSucceeds(std::string& err) {
        // On this early failure err is left unchanged and nothing is captured.
        if (initialize() != 0 || setMode(MODE_MQTT) != 0) {
            return false;
        }
        testing::internal::CaptureStderr();
        // Capture covers only setup, which makes the connection and writes any error line.
        const bool ok = setup(APP_DEZ) == 0;
        err = testing::internal::GetCapturedStderr();
        return ok;
    }

    Certificates _certificates;
    std::unique_ptr<MosquittoBroker> _broker;
};

// Names under .test are this machine; the layer connects to the address and checks the name.
void resolveTestNames(const std::string& host, std::vector<std::string>& addresses, std::string& error) {
    if (host.size() > 5 && host.compare(host.size() - 5, 5, ".test") == 0) {
        addresses.push_back("127.0.0.1");
    } else {
        error = "Name or service not known";
    }
}

class MqttifTlsTest : public TlsBrokerTest, public testing::WithParamInterface<TlsCase> {
protected:
    // The resolver is installed before the broker starts and stays until after the base TearDown
    // below.
    void SetUp() override {
        TlsBrokerTest::SetUp();
        mqttif::setResolver(resolveTestNames);
        startBroker(false);
    }
    void TearDown() override {
        TlsBrokerTest::TearDown();
        mqttif::setResolver(nullptr);
    }
};

TEST_P(MqttifTlsTest, ConnectsOnlyToAVerifiedBroker) {
    const TlsCase& c = GetParam();
    const std::string uri = std::string("ssl://") + c.host + ":" + std::to_string(_broker->port());
    // An empty caFile is passed on as "", so the layer falls back to the system's store.
    const std::string caFile = c.caFile[0] != '\0' ? _certificates.path(c.caFile) : "";
    useConfig(uri, R"("ca_file": )" + quoted(caFile));
    ASSERT_EQ(initialize(), 0);
    ASSERT_EQ(setMode(MODE_MQTT), 0);

    testing::internal::CaptureStderr();
    // setup's result must match whether the case connects.
    EXPECT_EQ(setup(APP_DEZ) == 0, c.connects);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(getConnectStatus(), c.connects ? 1 : 0) << err;
    if (c.connects) {
        // A working connection must also carry a publish.
        EXPECT_EQ(dataSend(1, 0, "{}", nullptr), 0);
    } else {
        // The failure line names the URI and, after "TLS: ", OpenSSL's reason.
        EXPECT_NE(err.find("mqttif: cannot connect to " + uri + ": TLS: " + c.cause), std::string::npos) << err;
        // Refused by the verification, not by the layer's own set-up of TLS.
        EXPECT_EQ(err.find("Invalid function arguments"), std::string::npos) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(Brokers, MqttifTlsTest,
                         testing::Values(TlsCase{"TrustedCa", "ca.crt", "127.0.0.1", true, ""},
                                         TlsCase{"OtherCa", "other-ca.crt", "127.0.0.1", false,
                                                 "certificate verify failed: self-signed certificate in certificate chain"},
                                         TlsCase{"SystemTrustStore", "", "127.0.0.1", false,
                                                 "certificate verify failed: self-signed certificate in certificate chain"},
                                         TlsCase{"NameInCertificate", "ca.crt", "broker.test", true, ""},
                                         TlsCase{"NameNotInCertificate", "ca.crt", "other.test", false,
                                                 "certificate verify failed: hostname mismatch"}),
                         [](const testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.name); });

struct ClientCertificateCase {
    const char* name;
    const char* certificate;  // "" for none
    bool connects;
};

void PrintTo(const ClientCertificateCase& c, std::ostream* os) { *os << c.name; }

// Runs against a broker that requires client certificates.
class MqttifClientCertificateTest : public TlsBrokerTest, public testing::WithParamInterface<ClientCertificateCase> {
protected:
    void SetUp() override {
        TlsBrokerTest::SetUp();
        startBroker(true);
    }
};

TEST_P(MqttifClientCertificateTest, BrokerAdmitsOnlyACertifiedClient) {
    const ClientCertificateCase& c = GetParam();
    // The broker is always verified with the test CA; only the client certificate varies.
    std::string members = R"("ca_file": )" + quoted(_certificates.path("ca.crt"));
    // The None case sets neither cert_file nor key_file.
    if (c.certificate[0] != '\0') {
        members += R"(, "cert_file": )" + quoted(_certificates.path(std::string(c.certificate) + ".crt")) +
                   R"(, "key_file": )" + quoted(_certificates.path(std::string(c.certificate) + ".key"));
    }
    useConfig(_broker->uri(), members);
    std::string err;
    EXPECT_EQ(setupSucceeds(err), c.connects) << err;
    EXPECT_EQ(getConnectStatus(), c.connects ? 1 : 0) << err;
    if (!c.connects) {
        // Refused clients are only checked for the failure line, not for a particular reason.
        EXPECT_NE(err.find("mqttif: cannot connect to " + _broker->uri()), std::string::npos) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, MqttifClientCertificateTest,
                         testing::Values(ClientCertificateCase{"SignedByTheBrokersCa", "client", true},
                                         ClientCertificateCase{"SignedByAnotherCa", "stranger", false},
                                         ClientCertificateCase{"None", "", false}),
                         [](const testing::TestParamInfo<ClientCertificateCase>& info) {
                             return std::string(info.param.name);
                         });

// A broker that served a certificate from another CA for a while (a botched rotation) is
// trusted again once it serves the right one, without a restart of the layer.
TEST_F(TlsBrokerTest, ComesBackAfterAHandshakeFailedForAWhile) {
    // Called in the test body, so a skip in the helper is seen through the null _broker below.
    startBroker(false);
    if (!_broker) {
        return;
    }
    const MosquittoBroker::TlsFiles right{_certificates.path("ca.crt"), _certificates.path("server.crt"),
                                          _certificates.path("server.key")};
    // Certificates signed by the second CA, which the layer's ca_file does not trust.
    const MosquittoBroker::TlsFiles wrong{_certificates.path("other-ca.crt"), _certificates.path("other-server.crt"),
                                          _certificates.path("other-server.key")};
    useConfig(_broker->uri(), R"("ca_file": )" + quoted(_certificates.path("ca.crt")) + R"(, "topic_sub": "site/in")");
    openSession();
    testing::internal::CaptureStderr();
    // The restart with the wrong files makes every reconnect fail at the handshake.
    _broker->stop();
    _broker->setTlsFiles(wrong);
    _broker->start();
    // The status names TLS once a handshake has failed; 30 s allows for the reconnect delay.
    const bool failed = waitFor([] { return mqttif::statusText().find("TLS") != std::string::npos; },
                                std::chrono::seconds(30));
    _broker->stop();
    _broker->setTlsFiles(right);
    _broker->start();
    // Nothing in the layer is restarted; it must recover by reconnecting.
    const bool back = waitFor([] { return getConnectStatus() == 1; }, std::chrono::seconds(30));
    const std::string err = testing::internal::GetCapturedStderr();
    // Asserted only after the capture ended, so a failure cannot leave it running.
    ASSERT_TRUE(failed) << err << mqttif::statusText();
    ASSERT_TRUE(back) << err;
    EXPECT_NE(err.find("mqttif: cannot connect to " + _broker->uri() + ": TLS: certificate verify failed: "),
              std::string::npos)
        << err;
    // The restored line also names the protocol version in use.
    EXPECT_NE(err.find("mqttif: connection to " + _broker->uri() + " restored (MQTT 5)"), std::string::npos) << err;
}

// A CA renewed at the same path, then one at a new path: each reload loads it and the session
// serves again; what each replaced is freed (the leak check of the sanitizer build).
TEST_F(TlsBrokerTest, AReloadLoadsARenewedCaAtTheSameOrANewPath) {
    startBroker(false);
    if (!_broker) {
        return;
    }
    TempDir live;
    // The CA is copied to a file the test can overwrite, leaving the original in place.
    const std::string ca = live.write("ca.crt", readFile(_certificates.path("ca.crt")));
    // useConfig returns the path of the configuration file, rewritten further down.
    const std::string path = useConfig(_broker->uri(), R"("ca_file": )" + quoted(ca));
    openSession();
    testing::internal::CaptureStderr();
    char names[64];
    // Nothing has changed since the start, so 0 and no names.
    EXPECT_EQ(mqttif_tlsFilesChanged(names, sizeof names), 0);

    // The CA file keeps its path but now holds the second CA, matching the broker's new
    // certificates.
    live.write("ca.crt", readFile(_certificates.path("other-ca.crt")));
    _broker->stop();
    _broker->setTlsFiles({_certificates.path("other-ca.crt"), _certificates.path("other-server.crt"),
                          _certificates.path("other-server.key")});
    _broker->start();
    // The CA loaded at the start refuses the new broker certificate until the reload.
    const auto refusedByTheOldCa = [] { return mqttif::statusText().find("TLS") != std::string::npos; };
    const bool refused = waitFor(refusedByTheOldCa, std::chrono::seconds(30));
    // The change on disk is now seen, and the changed file is named by its configuration key.
    EXPECT_EQ(mqttif_tlsFilesChanged(names, sizeof names), 1);
    EXPECT_STREQ(names, "ca_file");
    char message[128];
    // The reload loads the new CA, and message carries the reason if it fails.
    EXPECT_EQ(mqttif_reload(message, sizeof message), 0) << message;
    const bool renewed = waitFor([] { return getConnectStatus() == 1; }, std::chrono::seconds(30));

    const std::string moved = live.write("moved-ca.crt", readFile(_certificates.path("ca.crt")));
    // The configuration is rewritten to name a CA at a new path, holding the first CA again.
    std::ofstream(path) << "{\"broker_uri\": " << quoted(_broker->uri()) << R"(, "connect_timeout": 5, "ca_file": )"
                        << quoted(moved) << "}";
    // The broker goes back to certificates signed by the first CA, which the loaded second CA
    // refuses.
    _broker->stop();
    _broker->setTlsFiles({_certificates.path("ca.crt"), _certificates.path("server.crt"),
                          _certificates.path("server.key")});
    _broker->start();
    // The second reload must read the rewritten configuration and load the moved file.
    const bool refusedAgain = waitFor(refusedByTheOldCa, std::chrono::seconds(30));
    EXPECT_EQ(mqttif_reload(message, sizeof message), 0) << message;
    const bool served = waitFor([] { return getConnectStatus() == 1; }, std::chrono::seconds(30));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(refused && renewed) << err;
    EXPECT_TRUE(refusedAgain && served) << err;
    // After the last reload the loaded files match those on disk, so nothing is reported changed.
    EXPECT_EQ(mqttif_tlsFilesChanged(names, sizeof names), 0);
}

// A peer that takes the TCP connection and never answers the TLS handshake holds up neither
// the reconnect nor destroy.
TEST_F(TlsBrokerTest, DestroyIsPromptDuringAStalledHandshake) {
    startBroker(false);
    if (!_broker) {
        return;
    }
    // The relay forwards to the broker and can stall or cut its connections.
    MqttRelay relay(_broker->port(), true);
    // A 60 s connect timeout would make destroy slow if it waited for the timeout.
    useConfig(relay.uri("ssl"), R"("ca_file": )" + quoted(_certificates.path("ca.crt")) + R"(, "connect_timeout_ms": 60000)");
    openSession();
    testing::internal::CaptureStderr();
    // Stalled from now on: a new connection is accepted but nothing is passed on, so the handshake
    // never gets an answer.
    relay.stall(true);
    const int before = relay.accepted();
    // Cutting the current connection makes the layer reconnect into the stall.
    relay.cut();
    // A rise in the accepted count shows the reconnect is in progress when destroy starts.
    const bool attempting = waitFor([&] { return relay.accepted() > before; }, std::chrono::seconds(30));
    const auto start = std::chrono::steady_clock::now();
    destroy();
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(attempting) << err;
    // destroy must return within 2.5 s, far below the 60 s timeout.
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << err;
}

}  // namespace
}  // namespace vppcmd_test
