// Idle libcurl easy handles kept between logger posts, so that they (and with keep_alive
// their connections) are reused.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include <curl/curl.h>

namespace orvvpp::conn {

// One per process (instance()). A handle is lent to one post at a time, so concurrent posts
// never share a connection; a returned handle keeps its open connection for the next post.
// libcurl notices a kept connection that the server closed meanwhile and connects afresh.
class CurlHandlePool {
public:
    // Most idle handles kept; beyond that a returned handle is closed.
    static constexpr std::size_t MAX_IDLE = 32;

    // The process's pool. It is never destroyed: a worker that outlives main may still
    // return a handle. clear() closes the idle handles at the end of the process.
    static CurlHandlePool& instance();

    // An idle handle (its options reset), or a new one; null when none can be made.
    CURL* acquire();
    void release(CURL* handle);
    void clear();
    std::size_t idleCount() const;

private:
    CurlHandlePool() = default;

    mutable std::mutex _mutex;
    std::vector<CURL*> _idle;  // guarded by _mutex
};

}  // namespace orvvpp::conn
