// The daemon's downward connection: posts logger request documents to the logger service.
#pragma once

#include <cstdint>
#include <string>

#include "conn/HttpConnectionManager.h"
#include "data/SettingData.h"

namespace orvvpp::conn {

// Owned by value by each command that talks to the logger; commands on different workers
// share nothing here (idle handles, and connections kept with `keep_alive`, live in the
// CurlHandlePool).
class LowerConnecter {
public:
    // Result for an empty request; nothing is sent.
    static constexpr int32_t RESULT_EMPTY_REQUEST = -100;

    LowerConnecter();
    virtual ~LowerConnecter() = default;

    // Posts `request` to the `logger_url` setting and appends the reply body to `response`.
    // 0 when a reply arrived (whatever its HTTP status), otherwise the HTTP client's result.
    int32_t sendToLogger(const std::string& request, std::string& response);
    // True for the result of a post that ran out of time.
    static bool isTimeout(int32_t result);

private:
    data::SettingData* _setting = nullptr;
    HttpConnectionManager _httpConnectionManager;
};

}  // namespace orvvpp::conn
