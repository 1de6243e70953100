// Typed reading of a request's data fields for a route, with the first refusal kept (one handler call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "front/Request.h"
#include "front/Response.h"

namespace orvvpp::front {

// Reads the fields a command needs. Each reader returns false when its field is missing
// (MISSING_FIELD) or malformed (BAD_FIELD) and keeps the first such refusal, naming the field,
// so a route reads all its fields and answers refusal() once when !ok().
class RequestFields {
public:
    explicit RequestFields(const Request& request) : _request(request) {}

    // A present, non-empty text.
    bool text(const std::string& key, std::string& out);
    // Hex digits, with or without "0x"/"0X", either case, an even number of them: exactly
    // `bytes` bytes when `bytes` > 0, otherwise 1 to `maxBytes` bytes.
    bool hex(const std::string& key, std::size_t bytes, std::vector<std::uint8_t>& out,
             std::size_t maxBytes = 255);
    // A decimal whole number in [minimum, maximum].
    bool number(const std::string& key, long minimum, long maximum, long& out);

    bool ok() const { return _ok; }
    const Response& refusal() const { return _refusal; }

    // `text` as bytes (same rules as hex()); false when it is not an even run of hex digits.
    static bool decodeHex(const std::string& text, std::vector<std::uint8_t>& out);
    // Upper-case hex with "0x" in front: the form the responses carry.
    static std::string encodeHex(const std::vector<std::uint8_t>& bytes);

private:
    const std::string* present(const std::string& key);
    bool refuse(const char* code, const std::string& key);

    const Request& _request;
    bool _ok = true;
    Response _refusal;
};

}  // namespace orvvpp::front
