// Typed reading of a request's data fields for a route, with the first refusal kept (one handler call).
#include "front/RequestFields.h"
#include "wire/HexDigit.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "front/RefusalCode.h"

namespace orvvpp::front {

namespace {

using wire::hexDigit;

}  // namespace

// Only the first failure becomes the refusal, and later ones leave it unchanged, so a route that
// reads every field still answers with the first one that failed. It returns false so that a
// reader can simply return its result.
bool RequestFields::refuse(const char* code, const std::string& key) {
    if (_ok) {
        _ok = false;
        _refusal = Response::failure(code, key);
    }
    return false;
}

// An empty value counts as missing, not as malformed.
const std::string* RequestFields::present(const std::string& key) {
    const std::string* value = _request.find(key);
    if (value == nullptr || value->empty()) {
        refuse(code::MISSING_FIELD, key);
        return nullptr;
    }
    return value;
}

bool RequestFields::text(const std::string& key, std::string& out) {
    const std::string* value = present(key);
    if (value == nullptr) {
        return false;
    }
    out = *value;
    return true;
}

bool RequestFields::hex(const std::string& key, std::size_t bytes, std::vector<std::uint8_t>& out,
                        std::size_t maxBytes) {
    const std::string* value = present(key);
    if (value == nullptr) {
        return false;
    }
    std::vector<std::uint8_t> decoded;
    if (!decodeHex(*value, decoded)) {
        return refuse(code::BAD_FIELD, key);
    }
    // With `bytes` 2, "0xA1B2" passes and "0xA1" does not. With `bytes` 0 and the default cap, 1
    // to 255 bytes pass, so a bare "0x" that decodes to zero bytes is refused here.
    const bool sized = bytes > 0 ? decoded.size() == bytes : !decoded.empty() && decoded.size() <= maxBytes;
    if (!sized) {
        return refuse(code::BAD_FIELD, key);
    }
    out = std::move(decoded);
    return true;
}

bool RequestFields::number(const std::string& key, long minimum, long maximum, long& out) {
    const std::string* value = present(key);
    if (value == nullptr) {
        return false;
    }
    // Only digits pass, so a sign, white space or a decimal point is refused before strtol runs,
    // and a value below zero can never be read.
    for (char c : *value) {
        if (c < '0' || c > '9') {
            return refuse(code::BAD_FIELD, key);
        }
    }
    // errno is cleared first because strtol sets ERANGE only on overflow, for example on a
    // twenty-digit run, and otherwise leaves errno as it was.
    errno = 0;
    const long parsed = std::strtol(value->c_str(), nullptr, 10);
    if (errno != 0 || parsed < minimum || parsed > maximum) {
        return refuse(code::BAD_FIELD, key);
    }
    out = parsed;
    return true;
}

bool RequestFields::decodeHex(const std::string& text, std::vector<std::uint8_t>& out) {
    std::size_t at = 0;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        at = 2;
    }
    if ((text.size() - at) % 2 != 0) {
        return false;
    }
    out.clear();
    out.reserve((text.size() - at) / 2);
    // Each pair gives one byte, high digit first, so "1f" gives 1 * 16 + 15 = 31.
    for (; at < text.size(); at += 2) {
        const int high = hexDigit(text[at]);
        const int low = hexDigit(text[at + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return true;
}

// {0x0A, 0xFF} becomes "0x0AFF", and an empty vector becomes "0x".
std::string RequestFields::encodeHex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text("0x");
    text.reserve(2 + 2 * bytes.size());
    for (std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

}  // namespace orvvpp::front
