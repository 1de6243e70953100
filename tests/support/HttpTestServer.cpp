// Loopback HTTP test server with one scripted reply per connection, plain or over TLS.
#include "HttpTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace vppcmd_test {

namespace {

// How many bytes a truncated reply announces beyond those it sends.
constexpr std::size_t TRUNCATED_MISSING = 100;
constexpr long CERTIFICATE_DAYS = 1;

std::string loopbackUrl(const std::string& scheme, int port) {
    return scheme + "://127.0.0.1:" + std::to_string(port) + "/";
}

// A self-signed certificate for "vppcmd-test" on a fresh P-256 key, loaded into a new context.
SSL_CTX* makeTlsContext() {
    // The unique_ptrs release the local key and certificate on every return, the throw included;
    // only the context is freed by hand.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    bool ok = key && cert && context != nullptr;
    if (ok) {
        // Version 2 is X.509 v3, since the version field counts from zero.
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
        // Validity starts 60 seconds before now, so a check made in the same second does not find
        // the certificate not yet valid.
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), CERTIFICATE_DAYS * 24 * 3600);
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vppcmd-test"),
                                   -1, -1, 0);
        // Issuer set to the subject makes the certificate self-signed; the && chain stops at the
        // first call that fails.
        ok = X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 &&
             X509_sign(cert.get(), key.get(), EVP_sha256()) > 0 && SSL_CTX_use_certificate(context, cert.get()) == 1 &&
             SSL_CTX_use_PrivateKey(context, key.get()) == 1;
    }
    if (!ok) {
        // The context may be null here; SSL_CTX_free accepts null.
        SSL_CTX_free(context);
        throw std::runtime_error("cannot make the test certificate");
    }
    return context;
}

// Each byte goes through unsigned char so bytes above 127 never reach std::tolower as negative
// values.
std::string toLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Value of the header `name` (lower case) in a request head, blanks trimmed; empty when absent.
std::string headerValue(const std::string& head, const std::string& name) {
    // The leading "\r\n" anchors the match at a line start, so the request line never matches.
    // Lowering keeps every offset, so positions found in the lowered copy index the original head.
    // With "Content-Length: 12 " last in the head, the value is "12": end is npos and substr takes
    // the rest.
    const std::string key = "\r\n" + name + ":";
    std::size_t pos = toLower(head).find(key);
    if (pos == std::string::npos) {
        return std::string();
    }
    pos = head.find_first_not_of(' ', pos + key.size());
    const std::size_t end = head.find("\r\n", pos);
    // pos is npos when only blanks follow the colon.
    std::string value = pos == std::string::npos ? std::string() : head.substr(pos, end - pos);
    // On an empty or all-blank value find_last_not_of gives npos, and npos + 1 wraps to 0, erasing
    // everything.
    value.erase(value.find_last_not_of(' ') + 1);
    return value;
}

// "Connection: close" matches the server, which answers one request per connection. For example
// (500, 5) announces Content-Length: 5.
std::string replyHead(int status, std::size_t contentLength) {
    return "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Type: text/xml\r\nContent-Length: " +
           std::to_string(contentLength) + "\r\nConnection: close\r\n\r\n";
}

}  // namespace

// One accepted connection; its socket times out (LoopbackListener), so every read and write
// is bounded.
struct HttpTestServer::Connection {
    // fd is -1 once a TLS handshake has failed; usable() reports exactly that.
    int fd = -1;
    SSL* ssl = nullptr;

    // The TLS handshake runs here, before any request is read.
    Connection(int acceptedFd, SSL_CTX* tls) : fd(acceptedFd) {
        if (tls != nullptr) {
            ssl = SSL_new(tls);
            if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
                // No handshake: nothing to serve.
                SSL_free(ssl);
                ssl = nullptr;
                close(fd);
                fd = -1;
            }
        }
    }
    ~Connection() {
        if (ssl != nullptr) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    // The destructor closes fd and frees ssl, so a copy would release both twice.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool usable() const { return fd >= 0; }

    // Appends what arrives to `data`; false on end of stream, error or time-out.
    bool receiveMore(std::string& data) {
        char buffer[4096];
        // Both calls end as long; zero or less covers end of stream, error and the socket time-out
        // alike.
        const long n = ssl != nullptr ? SSL_read(ssl, buffer, sizeof buffer) : recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        data.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    // False when the client is gone or stopped reading.
    bool sendAll(const std::string& data) {
        // send and SSL_write may write only part of the data, hence the loop; MSG_NOSIGNAL makes a
        // plain socket whose peer hung up return an error instead of raising SIGPIPE.
        std::size_t sent = 0;
        while (sent < data.size()) {
            const std::size_t rest = data.size() - sent;
            const long n = ssl != nullptr ? SSL_write(ssl, data.data() + sent, static_cast<int>(rest))
                                          : send(fd, data.data() + sent, rest, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // One request, head and Content-Length body, as received (cut short on time-out or close).
    std::string readRequest() {
        std::string data;
        std::size_t headEnd;
        // Reads until the blank line that ends the head; a connection closed earlier returns the
        // partial head as the request.
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            if (!receiveMore(data)) {
                return data;
            }
        }
        const std::string head = data.substr(0, headEnd);
        // A client that sent Expect: 100-continue waits for this before sending its body.
        if (toLower(headerValue(head, "expect")) == "100-continue") {
            sendAll("HTTP/1.1 100 Continue\r\n\r\n");
        }
        // A head ending at offset 60 with Content-Length 12 gives total 60 + 4 + 12 = 76. A
        // missing or unparsable length reads as 0, so only the head is waited for.
        const std::size_t total = headEnd + 4 + std::strtoul(headerValue(head, "content-length").c_str(), nullptr, 10);
        while (data.size() < total && receiveMore(data)) {
        }
        return data;
    }
};

HttpTestServer::Reply HttpTestServer::answer(int status, const std::string& body) {
    return Reply{Reply::Kind::Answer, status, body};
}

HttpTestServer::Reply HttpTestServer::answerAfter(int delayMs, int status, const std::string& body) {
    Reply reply = answer(status, body);
    reply.delayMs = delayMs;
    return reply;
}

HttpTestServer::Reply HttpTestServer::silent() { return Reply{Reply::Kind::Silent, 0, std::string()}; }

HttpTestServer::Reply HttpTestServer::endless() { return Reply{Reply::Kind::Endless, 200, std::string()}; }

HttpTestServer::Reply HttpTestServer::drop() { return Reply{Reply::Kind::Drop, 0, std::string()}; }

HttpTestServer::Reply HttpTestServer::truncated(const std::string& bodyStart) {
    return Reply{Reply::Kind::Truncate, 200, bodyStart};
}

HttpTestServer::ClosedPort::ClosedPort() { _fd = bindLoopback(_port); }

HttpTestServer::ClosedPort::~ClosedPort() { close(_fd); }

std::string HttpTestServer::ClosedPort::url() const { return loopbackUrl("http", _port); }

// With a backlog of 0 the kernel queues one connection; once it is queued and never
// accepted, the handshakes of later ones are dropped.
HttpTestServer::FullPort::FullPort() {
    // Backlog 0 with one connected socket never accepted fills the queue. When the constructor
    // throws, the destructor does not run, so both sockets are closed by hand.
    _listenFd = bindLoopback(_port);
    _queuedFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(_port));
    if (listen(_listenFd, 0) != 0 || _queuedFd < 0 ||
        connect(_queuedFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(_listenFd);
        if (_queuedFd >= 0) {
            close(_queuedFd);
        }
        throw std::runtime_error("cannot fill the listen queue");
    }
}

HttpTestServer::FullPort::~FullPort() {
    close(_queuedFd);
    close(_listenFd);
}

std::string HttpTestServer::FullPort::url() const { return loopbackUrl("http", _port); }

HttpTestServer::HttpTestServer(Scheme scheme) {
    if (scheme == Scheme::Https) {
        // OpenSSL writes to the socket without MSG_NOSIGNAL: a client that hangs up early
        // must not kill the test program.
        std::signal(SIGPIPE, SIG_IGN);
        _tls = makeTlsContext();
    }
    // The listener loop runs on its own thread and hands each accepted socket to serve(fd), one at
    // a time.
    _thread = std::thread([this] { _listener.acceptUntilStopped([this](int fd) { serve(fd); }); });
}

HttpTestServer::~HttpTestServer() {
    // Stop and join before freeing the TLS context, because the serving thread still uses it.
    _listener.stop();
    _thread.join();
    SSL_CTX_free(_tls);
}

void HttpTestServer::script(const std::vector<Reply>& replies) {
    std::lock_guard<std::mutex> lock(_mutex);
    // Replaces whatever is left of an earlier script.
    _script.assign(replies.begin(), replies.end());
}

std::string HttpTestServer::url() const { return loopbackUrl(_tls != nullptr ? "https" : "http", port()); }

std::vector<std::string> HttpTestServer::requests() const {
    std::lock_guard<std::mutex> lock(_mutex);
    // Returns a copy taken under the lock, so the caller reads while the thread keeps recording.
    return _requests;
}

HttpTestServer::Reply HttpTestServer::nextReply() {
    std::lock_guard<std::mutex> lock(_mutex);
    // Past the end of the script every connection gets a 200 with an empty body.
    if (_script.empty()) {
        return answer(200, std::string());
    }
    Reply reply = _script.front();
    _script.pop_front();
    return reply;
}

// One connection at a time, on the listener's thread.
void HttpTestServer::serve(int fd) {
    Connection connection(fd, _tls);
    if (connection.usable()) {
        serve(connection);
    }
}

void HttpTestServer::serve(Connection& connection) {
    // The reply is taken after the request is read, so scripted replies pair with connections in
    // arrival order.
    const std::string request = connection.readRequest();
    const Reply reply = nextReply();
    {
        // Recorded before replying, so a client that has its reply finds its request here.
        std::lock_guard<std::mutex> lock(_mutex);
        _requests.push_back(request);
    }
    switch (reply.kind) {
    case Reply::Kind::Answer:
        // The delay waits on the stop descriptor, so a server being destroyed abandons the reply
        // instead of blocking.
        if (!stopping(reply.delayMs)) {
            connection.sendAll(replyHead(reply.status, reply.body.size()) + reply.body);
        }
        break;
    case Reply::Kind::Truncate:
        // The head announces 100 bytes more than are sent; for bodyStart "<a>" that is
        // Content-Length 103, and the connection then closes short.
        connection.sendAll(replyHead(reply.status, reply.body.size() + TRUNCATED_MISSING) + reply.body);
        break;
    case Reply::Kind::Drop:
        break;
    case Reply::Kind::Silent:
        holdSilently(connection);
        break;
    case Reply::Kind::Endless:
        streamEndlessly(connection);
        break;
    }
}

bool HttpTestServer::stopping(int timeoutMs) const {
    pollfd wake{_listener.stopDescriptor(), POLLIN, 0};
    while (true) {
        const int ready = poll(&wake, 1, timeoutMs);
        // poll is restarted on EINTR, with the full timeout again; a result above 0 means stop was
        // signalled. A timeout of 0 only checks.
        if (ready >= 0 || errno != EINTR) {
            return ready > 0;
        }
    }
}

void HttpTestServer::holdSilently(Connection& connection) const {
    // Waits with no timeout on the client and the stop descriptor; whatever the client sends is
    // read and dropped, until it closes, its socket times out, or the server stops.
    pollfd fds[2] = {{connection.fd, POLLIN, 0}, {_listener.stopDescriptor(), POLLIN, 0}};
    std::string ignored;
    while (true) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        if (fds[0].revents != 0) {
            ignored.clear();
            if (!connection.receiveMore(ignored)) {
                return;
            }
        }
    }
}

void HttpTestServer::streamEndlessly(Connection& connection) const {
    // With no Content-Length and Connection: close, the body lasts until the connection ends; 64
    // KiB chunks go out until the client stops reading or the server stops.
    const std::string head = "HTTP/1.1 200 Streaming\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n";
    const std::string chunk(64 * 1024, 'x');
    if (!connection.sendAll(head)) {
        return;
    }
    while (!stopping(0) && connection.sendAll(chunk)) {
    }
}

}  // namespace vppcmd_test
