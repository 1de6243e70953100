// Logger connecter: hands request documents to the HTTP client with the logger's address.
#include "conn/LowerConnecter.h"

#include <curl/curl.h>

namespace orvvpp::conn {

LowerConnecter::LowerConnecter() : _setting(data::SettingData::getInstance()) {}

int32_t LowerConnecter::sendToLogger(const std::string& request, std::string& response) {
    if (request.empty()) {
        return RESULT_EMPTY_REQUEST;
    }
    return _httpConnectionManager.httpPost(_setting->text(data::keys::logger_url), request, response);
}

bool LowerConnecter::isTimeout(int32_t result) { return result == CURLE_OPERATION_TIMEDOUT; }

}  // namespace orvvpp::conn
