// What the fuzz targets share: a silent process, the settings singleton and a loopback logger service.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace vppcmd_fuzz {

// Registers the "dez" logger at trace level with a sink that drops every line, so each log
// call still formats its arguments, and sends std::cerr nowhere: a fuzzer runs millions of
// inputs and must not flood its terminal or CI log. Sanitizer reports write to the file
// descriptor directly and still show.
void quietProcess();

// The fuzz input as a text (it may hold any bytes, NUL among them).
inline std::string inputText(const uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Creates the settings singleton from `json`, written for the moment to a fresh folder under
// the system's temporary folder, which is removed again at once.
void createSettings(const std::string& json);

// A loopback HTTP/1.1 server standing in for the logger service: every POST gets 200 with the
// body last given to reply(). Connections stay open for libcurl to reuse, so millions of
// posts do not use up the loopback ports. It serves on its own thread for the life of the
// process.
class LoopbackLogger {
public:
    LoopbackLogger();
    ~LoopbackLogger();
    LoopbackLogger(const LoopbackLogger&) = delete;
    LoopbackLogger& operator=(const LoopbackLogger&) = delete;

    // "http://127.0.0.1:PORT/"
    std::string url() const;
    void reply(const std::string& body);

private:
    struct Connection;

    void run();
    // Answers every complete request in the connection's buffer; false when it must close.
    bool serveBuffered(Connection& connection);
    std::string currentReply() const;

    int _listenFd = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    mutable std::mutex _mutex;
    std::string _body;  // guarded by _mutex
    std::thread _thread;
};

}  // namespace vppcmd_fuzz
