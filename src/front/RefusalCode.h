// The detail codes of the front's own refusals (any thread, constants only); the man page lists them.
#pragma once

namespace orvvpp::front::code {

// The body is not a well-formed XML document.
inline constexpr const char* NOT_XML = "NOT_XML";
// The root element is not commandRequest.
inline constexpr const char* WRONG_ROOT = "WRONG_ROOT";
// No route serves the command.
inline constexpr const char* UNKNOWN_COMMAND = "UNKNOWN_COMMAND";
// A field that the command needs is absent or empty (the field is named).
inline constexpr const char* MISSING_FIELD = "MISSING_FIELD";
// A field is present but malformed (the field is named).
inline constexpr const char* BAD_FIELD = "BAD_FIELD";
// The body is larger than max_body_bytes (HTTP 413).
inline constexpr const char* BODY_TOO_LARGE = "BODY_TOO_LARGE";
// Too many connections or requests in flight (HTTP 503).
inline constexpr const char* BUSY = "BUSY";
// The service is stopping (HTTP 503).
inline constexpr const char* STOPPING = "STOPPING";
// Not a POST (HTTP 405).
inline constexpr const char* METHOD_NOT_ALLOWED = "METHOD_NOT_ALLOWED";
// Not the configured path (HTTP 404).
inline constexpr const char* NOT_FOUND = "NOT_FOUND";
// A handler ended without an answer: a fault of ours, never the device's.
inline constexpr const char* INTERNAL_ERROR = "INTERNAL_ERROR";

}  // namespace orvvpp::front::code
