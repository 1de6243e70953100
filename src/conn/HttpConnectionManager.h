// HTTP client of the daemon: one POST of a text body through libcurl, with retries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "data/SettingData.h"

namespace orvvpp::conn {

// Owned by value by a LowerConnecter. Each post uses an easy handle lent by the
// CurlHandlePool for that post alone, so objects on different threads never share a handle or
// a connection; without the `keep_alive` setting the post opens a new connection and closes
// it after the reply. libcurl must be initialised globally once before the first call (main
// does so before any worker starts).
class HttpConnectionManager {
public:
    static constexpr int32_t METHOD_POST = 1;
    // Result when no easy handle could be created; every other result is a CURLcode.
    static constexpr int32_t RESULT_NO_HANDLE = -1;
    // Largest reply body kept; a longer one ends its transfer as a failure, so a logger
    // that streams without end cannot grow a worker's memory.
    static constexpr std::size_t MAX_REPLY_BYTES = 16u * 1024u * 1024u;

    HttpConnectionManager();
    virtual ~HttpConnectionManager() = default;

    // Posts `body` to `url`, retrying as the settings say; appends the reply body to `response`.
    int32_t httpPost(const std::string& url, const std::string& body, std::string& response);
    int32_t http_access(int32_t method, const std::string& url, const std::string& body, std::string& response);
    // One attempt; `httpCode` receives the reply's HTTP status when the transfer succeeded.
    int32_t httpPostPlane(const std::string& url, const std::string& body, std::string& response, long& httpCode);

private:
    std::shared_ptr<spdlog::logger> _logger;
    data::SettingData* _setting = nullptr;
};

}  // namespace orvvpp::conn
