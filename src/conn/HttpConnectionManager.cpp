// HTTP client: POSTs a text body with libcurl's easy interface and retries failed transfers.
#include "conn/HttpConnectionManager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include <curl/curl.h>

#include "wire/LogLocation.h"
#include "conn/CurlHandlePool.h"

namespace orvvpp::conn {

namespace {

const char* const USER_AGENT = "tarolink/1.0";
const char* const HEADER_CONTENT_TYPE = "Content-Type: text/xml";
const char* const HEADER_CHARSET = "charset=utf-8";
const std::string HTTPS_SCHEME = "https";

constexpr long MAX_REDIRECTS = 50;
constexpr long TCP_KEEPALIVE = 60;

// What the write callback of one attempt fills; it lives on httpPostPlane's stack.
struct ReplySink {
    std::string* response = nullptr;
    std::size_t received = 0;  // bytes of this reply kept so far
    bool tooLarge = false;
    bool failed = false;  // storing the reply raised an exception
    char failure[128] = "";
};

// libcurl calls this from C frames: no exception may leave it, and returning fewer bytes
// than offered ends the transfer with CURLE_WRITE_ERROR.
size_t appendToResponse(char* data, size_t size, size_t count, void* userdata) noexcept {
    ReplySink& sink = *static_cast<ReplySink*>(userdata);
    try {
        const size_t bytes = size * count;
        if (bytes == 0) {
            return 0;
        }
        if (bytes > HttpConnectionManager::MAX_REPLY_BYTES - sink.received) {
            sink.tooLarge = true;
            return 0;
        }
        sink.response->append(data, bytes);
        sink.received += bytes;
        return bytes;
    } catch (const std::exception& e) {
        sink.failed = true;
        std::snprintf(sink.failure, sizeof sink.failure, "%s", e.what());
    } catch (...) {
        sink.failed = true;
        std::snprintf(sink.failure, sizeof sink.failure, "%s", "unknown exception");
    }
    return 0;
}

// The header list, or null (with nothing leaked) when it cannot be allocated.
curl_slist* makeHeaders() {
    curl_slist* first = curl_slist_append(nullptr, HEADER_CONTENT_TYPE);
    if (first == nullptr) {
        return nullptr;
    }
    curl_slist* both = curl_slist_append(first, HEADER_CHARSET);
    if (both == nullptr) {
        curl_slist_free_all(first);
    }
    return both;
}

// Time-outs in milliseconds from the settings; 0 (or less) leaves libcurl's defaults.
struct TimeLimits {
    long transferMs = 0;
    long connectMs = 0;
};

void setOptions(CURL* curl, const std::string& url, const std::string& body, curl_slist* headers,
                ReplySink& sink, const TimeLimits& limits) {
    // Posts come from worker threads; libcurl must not use signals for its time-outs there.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, USER_AGENT);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, TCP_KEEPALIVE);
    if (url.compare(0, HTTPS_SCHEME.size(), HTTPS_SCHEME) == 0) {
        // The logger's certificate is self-made on the gateway: no verification.
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_0));
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendToResponse);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limits.transferMs);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits.connectMs);
    // Set for an empty body too: without POSTFIELDS a POST would read its body from stdin.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(std::strlen(body.c_str())));
}

// Without keep_alive a post behaves as on a handle of its own: a new connection, closed
// after the reply, and no name or TLS session remembered from an earlier post.
void forgetBetweenPosts(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
}

}  // namespace

HttpConnectionManager::HttpConnectionManager()
    : _logger(spdlog::get("dez")), _setting(data::SettingData::getInstance()) {}

int32_t HttpConnectionManager::httpPost(const std::string& url, const std::string& body, std::string& response) {
    return http_access(METHOD_POST, url, body, response);
}

int32_t HttpConnectionManager::http_access(int32_t method, const std::string& url, const std::string& body,
                                           std::string& response) {
    if (method != METHOD_POST) {
        _logger->warn(DEZ_AT(" in http_access : unknown method -> {}"), method);
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    // Negative settings mean no retry and no pause: counting down from a negative number
    // could overflow, and a negative pause would turn into a huge unsigned one.
    const int32_t retryNum = _setting->number(data::keys::retry_num);
    const int32_t retryInterval = _setting->number(data::keys::retry_interval);
    int32_t remaining = retryNum;
    long httpCode = 0;
    int32_t result = CURLE_OK;
    // Each attempt collects its own reply, so bytes of a broken attempt never end up in
    // front of the document of a later one.
    std::string attemptReply;
    do {
        if (remaining != retryNum) {
            std::this_thread::sleep_for(std::chrono::microseconds(retryInterval));
        }
        attemptReply.clear();
        result = httpPostPlane(url, body, attemptReply, httpCode);
        _logger->debug(DEZ_AT(" http post send: return code -> {}"), httpCode);
        if (result == CURLE_OK) {
            break;
        }
        _logger->warn(DEZ_AT(" in http_access : failed to access url : Retry remaining -> {}"), remaining);
        --remaining;
    } while (remaining >= 0);
    response.append(attemptReply);
    return result;
}

int32_t HttpConnectionManager::httpPostPlane(const std::string& url, const std::string& body, std::string& response,
                                             long& httpCode) {
    const bool keepAlive = _setting != nullptr && _setting->flag(data::keys::keep_alive);
    // Every post borrows a handle from the pool: making and ending one cost more than a post
    // to a local logger. With keep_alive the handle brings its open connection along.
    CurlHandlePool& pool = CurlHandlePool::instance();
    CURL* curl = pool.acquire();
    if (curl == nullptr) {
        _logger->warn(DEZ_AT(" in httpPostPlane : curl object is null (failed : curl_easy_init())"));
        return RESULT_NO_HANDLE;
    }
    curl_slist* headers = makeHeaders();
    if (headers == nullptr) {
        _logger->warn(DEZ_AT(" in httpPostPlane : failed -> {}"), curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        pool.release(curl);
        return CURLE_OUT_OF_MEMORY;
    }
    ReplySink sink;
    sink.response = &response;
    // A negative setting would make libcurl refuse the option and so every transfer.
    const TimeLimits limits{_setting->number(data::keys::timeout),
                            _setting->number(data::keys::connect_timeout)};
    setOptions(curl, url, body, headers, sink, limits);
    if (!keepAlive) {
        forgetBetweenPosts(curl);
    }
    const CURLcode result = curl_easy_perform(curl);
    if (sink.tooLarge) {
        _logger->error(DEZ_AT(" in httpPostPlane : reply larger than {} bytes : transfer ended"),
                       MAX_REPLY_BYTES);
    }
    if (sink.failed) {
        _logger->error(DEZ_AT(" in httpPostPlane : cannot keep the reply : {} : transfer ended"),
                       sink.failure);
    }
    if (result != CURLE_OK) {
        _logger->warn(DEZ_AT(" in httpPostPlane : failed -> {}"), curl_easy_strerror(result));
    } else {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &httpCode);
    }
    pool.release(curl);
    curl_slist_free_all(headers);
    return result;
}

}  // namespace orvvpp::conn
