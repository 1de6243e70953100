// A private mosquitto broker on a free loopback port, for tests that need a real MQTT server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "TestSupport.h"

namespace vppcmd_test {

// Starts /usr/sbin/mosquitto with a generated configuration in its own temporary folder and
// kills it on destruction. Its log (all message types) is kept in that folder.
class MosquittoBroker {
public:
    // PEM files of a TLS listener.
    struct TlsFiles {
        std::string caFile;
        std::string certFile;
        std::string keyFile;
        // Clients must present a certificate signed by caFile.
        bool requireClientCertificate = false;
    };

    struct Options {
        // Keeps sessions, their queued messages and retained messages in a file across stop()
        // and start(), as a production broker does.
        bool persistent = false;
    };

    // The rules of mosquitto's acl_file, for a broker that allows only some topics.
    struct Acl {
        std::string rules;
    };

    // Starts the broker and waits until it accepts connections; throws std::runtime_error when
    // it does not come up in time.
    MosquittoBroker();
    explicit MosquittoBroker(const Options& options);
    explicit MosquittoBroker(const Acl& acl);
    // The same with a TLS listener; uri() then begins with "ssl://".
    explicit MosquittoBroker(const TlsFiles& tls);
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    int port() const { return _port; }
    // "tcp://127.0.0.1:<port>" (or "ssl://...")
    std::string uri() const;
    bool running() const { return _pid > 0; }

    // Terminates the broker and waits (bounded) until it has exited; a persistent broker saves
    // its sessions first.
    void stop();
    // Starts it again on the same port and waits until it accepts connections.
    void start();
    // Freezes the process (SIGSTOP): connections stay open and nothing is read or answered, as
    // on a broker that hangs. resume() sends SIGCONT.
    void pause();
    void resume();

    // Take effect at the next start(): whether clients without credentials are let in (they
    // are by default), and the TLS files of a TLS broker.
    void setAnonymousAllowed(bool allowed);
    void setTlsFiles(const TlsFiles& tls);

    // Everything the broker has logged so far.
    std::string log() const;
    // Polls the log until it contains `text`.
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    // Starts the process, its output appended to the log.
    void spawn();
    bool acceptsConnections() const;
    bool hasExited();
    void writeConfig();

    TempDir _dir;
    int _port = 0;
    bool _tls = false;
    std::string _listenerOptions;
    std::string _extra;
    bool _allowAnonymous = true;
    std::string _configPath;
    std::string _logPath;
    std::size_t _logSizeAtSpawn = 0;  // a process that wrote nothing beyond it never ran
    pid_t _pid = -1;
};

// A loopback TCP port that nothing listened on when it was chosen.
int freeLoopbackPort();

}  // namespace vppcmd_test
