// The rate-limited log line of each refusal (any thread; its own mutex).
#include "front/RefusalLog.h"

#include <utility>

#include "wire/LogLocation.h"

namespace orvvpp::front {

RefusalLog::RefusalLog(std::shared_ptr<spdlog::logger> logger, std::size_t lines, std::chrono::milliseconds window)
    : _logger(std::move(logger)), _lines(lines), _window(window) {}

bool RefusalLog::refused(const Request& request, const Response& response, Clock::time_point now) {
    std::size_t skipped = 0;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // _written is zero only before the first call, since every reset is followed by
        // ++_written, so that first call starts the window from the default time point.
        if (_written == 0 || now - _windowStart >= _window) {
            _windowStart = now;
            _written = 0;
        }
        if (_written >= _lines) {
            ++_suppressed;
            return false;
        }
        ++_written;
        // The count is taken and reset under the lock, so when two threads each write a line, only
        // one of them reports the skipped refusals.
        skipped = std::exchange(_suppressed, 0);
    }
    // Without a logger the call still uses up a line and resets the suppressed count, as if the
    // line had been written.
    if (!_logger) {
        return true;
    }
    const std::string& command = request.command.empty() ? std::string("-") : request.command;
    if (skipped > 0) {
        _logger->warn(DEZ_AT("  front : refused {} : {}{}{} (HTTP {}); {} more refusals not logged"), command,
                      response.code, response.field.empty() ? "" : " ", response.field, response.httpStatus, skipped);
    } else {
        _logger->warn(DEZ_AT("  front : refused {} : {}{}{} (HTTP {})"), command, response.code,
                      response.field.empty() ? "" : " ", response.field, response.httpStatus);
    }
    return true;
}

std::size_t RefusalLog::suppressed() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _suppressed;
}

}  // namespace orvvpp::front
