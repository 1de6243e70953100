// Idle libcurl easy handles kept between logger posts.
#include "conn/CurlHandlePool.h"

namespace orvvpp::conn {

CurlHandlePool& CurlHandlePool::instance() {
    static CurlHandlePool* const pool = new CurlHandlePool();
    return *pool;
}

CURL* CurlHandlePool::acquire() {
    CURL* handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_idle.empty()) {
            handle = _idle.back();
            _idle.pop_back();
        }
    }
    return handle != nullptr ? handle : curl_easy_init();
}

void CurlHandlePool::release(CURL* handle) {
    if (handle == nullptr) {
        return;
    }
    // Forgets the options of the last post, which point into its texts; the connection
    // cache stays.
    curl_easy_reset(handle);
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_idle.size() < MAX_IDLE) {
            _idle.push_back(handle);
            return;
        }
    }
    curl_easy_cleanup(handle);
}

void CurlHandlePool::clear() {
    std::vector<CURL*> idle;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        idle.swap(_idle);
    }
    for (CURL* handle : idle) {
        curl_easy_cleanup(handle);
    }
}

std::size_t CurlHandlePool::idleCount() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _idle.size();
}

}  // namespace orvvpp::conn
