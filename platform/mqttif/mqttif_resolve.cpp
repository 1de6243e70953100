// Broker names resolved on a thread of their own, waited for by the network thread within a bound.
#include "mqttif_internal.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <system_error>

namespace mqttif {

namespace {

// Lookups abandoned at their time-out and still running. A resolver that never answers would
// otherwise leave one thread behind per attempt; glibc gives up on its own after some seconds.
constexpr int MAX_LOOKUPS = 8;
std::atomic<int> lookupsRunning{0};

std::atomic<ResolveFn> resolver{nullptr};

// What a lookup and its waiter share. The lookup thread touches nothing else, so a waiter that
// gives up (time-out, stop, destroy) leaves it safely: the last of the two frees it.
struct Lookup {
    ~Lookup() {
        if (doneFd >= 0) {
            ::close(doneFd);
        }
    }
    std::string host;
    int doneFd = -1;  // eventfd, readable once the answer is in
    std::mutex mutex;
    bool done = false;                   // guarded by mutex
    std::vector<std::string> addresses;  // guarded by mutex
    std::string error;                   // guarded by mutex
};

void runLookup(const std::shared_ptr<Lookup>& lookup, ResolveFn resolve) {
    std::vector<std::string> addresses;
    std::string error;
    try {
        if (resolve != nullptr) {
            resolve(lookup->host, addresses, error);
        } else {
            systemResolve(lookup->host, addresses, error);
        }
    } catch (const std::exception& e) {
        addresses.clear();
        error = e.what();
    }
    {
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->addresses = std::move(addresses);
        lookup->error = std::move(error);
        lookup->done = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(lookup->doneFd, &one, sizeof one);
    lookupsRunning.fetch_sub(1);
}

}  // namespace

bool isNumericHost(const std::string& host) {
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

void systemResolve(const std::string& host, std::vector<std::string>& addresses, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        error = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
        return;
    }
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0 &&
            std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
            addresses.emplace_back(text);
        }
    }
    freeaddrinfo(found);
    if (addresses.empty()) {
        error = "no address";
    }
}

void setResolver(ResolveFn fn) { resolver.store(fn); }

Resolution resolveHost(Session& s, const std::string& host, Clock::time_point deadline,
                       std::vector<std::string>& addresses, std::string& error) {
    addresses.clear();
    if (isNumericHost(host)) {
        addresses.push_back(host);
        return Resolution::resolved;
    }
    if (lookupsRunning.fetch_add(1) >= MAX_LOOKUPS) {
        lookupsRunning.fetch_sub(1);
        // Not this lookup's time-out: none was started, as the earlier ones still hang.
        error = "name resolution not started: " + std::to_string(MAX_LOOKUPS) + " earlier look-ups still hang";
        return Resolution::failed;
    }
    std::shared_ptr<Lookup> lookup;
    try {
        lookup = std::make_shared<Lookup>();
        lookup->host = host;
        lookup->doneFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (lookup->doneFd < 0) {
            throw std::system_error(errno, std::generic_category(), "eventfd");
        }
        std::thread(runLookup, lookup, resolver.load()).detach();
    } catch (const std::exception& e) {
        lookupsRunning.fetch_sub(1);
        error = std::string("name resolution not started: ") + e.what();
        return Resolution::failed;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(lookup->mutex);
            if (lookup->done) {
                addresses = lookup->addresses;
                error = lookup->error;
                return addresses.empty() ? Resolution::failed : Resolution::resolved;
            }
        }
        if (s.stopping.load()) {
            return Resolution::stopped;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            error = "name resolution timed out";
            return Resolution::failed;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        pollfd fds[2] = {{s.wakeFd, POLLIN, 0}, {lookup->doneFd, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(std::min<long long>(left, INT_MAX))) > 0 && fds[0].revents != 0) {
            // A publish or the stop; what it asks for is looked at after the attempt.
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(s.wakeFd, &count, sizeof count);
        }
    }
}

}  // namespace mqttif
