// The bounds on commands received and not yet started (max_waiting, max_waiting_bytes) and on
// the size of one command (max_command_bytes).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <picojson.h>
#include <spdlog/spdlog.h>

namespace orvvpp::ctrl {

// Owned by dez_cmd. The checks run on the MQTT library's thread for every message, so below
// the bounds they are comparisons; only a message beyond one is parsed, and one beyond
// max_command_bytes only as far as its reply needs. The count bound is atomic (a reload
// sets it), the byte bounds immutable; the warnings' state is guarded by _mutex.
class WaitingLimit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds WARNING_INTERVAL{1};
    static constexpr std::size_t DEFAULT_MAX_WAITING_BYTES = 16777216;
    static constexpr std::size_t DEFAULT_MAX_COMMAND_BYTES = 262144;

    // Why a command was refused; each has its own warning.
    enum class Refusal { Count, Bytes, Size };
    // Commands received and not started, and their payload bytes.
    struct Waiting {
        std::size_t count = 0;
        std::size_t bytes = 0;
    };

    explicit WaitingLimit(int32_t maxWaiting, int64_t maxWaitingBytes = DEFAULT_MAX_WAITING_BYTES,
                          int64_t maxCommandBytes = DEFAULT_MAX_COMMAND_BYTES);
    virtual ~WaitingLimit() = default;

    // Fetches the logger named "dez"; before it, every message is taken.
    void init();
    // True when a text of `size` bytes at `text` is small enough to be read. Otherwise `reply`
    // receives its failure reply (Answers::failureReply: empty for no command, a stop, a hello ack),
    // read without parsing more of it than the reply needs, and the refusal is counted.
    bool admitsSize(const char* text, std::size_t size, std::string& reply);
    // True when `message` is to be taken with `waiting` already: within both bounds, or a stop
    // or a hello ack, which change no device and end work. Otherwise `reply` receives the
    // failure reply of an unknown command (empty for a text that is no command) and the
    // refusal is counted for the next warning.
    bool admits(const std::string& message, Waiting waiting, std::string& reply);
    // Warns of the refusals not yet reported, each kind at most once per WARNING_INTERVAL.
    void report(Clock::time_point now);
    int32_t bound() const { return _max.load(); }
    // A new bound, at least 1; the commands already waiting stay.
    void setBound(int32_t maxWaiting);
    std::size_t byteBound() const { return _maxBytes; }
    std::size_t commandBound() const { return _maxCommandBytes; }

private:
    // The one place where a refusal is counted.
    void refuse(Refusal why, bool holdsCommand);

    struct Unreported {
        std::size_t count = 0;
        Clock::time_point lastWarning{};
    };

    std::atomic<int32_t> _max;
    const std::size_t _maxBytes;
    const std::size_t _maxCommandBytes;
    std::shared_ptr<spdlog::logger> _logger;  // set by init before the first message
    std::mutex _mutex;
    std::array<Unreported, 3> _unreported{};  // guarded by _mutex, by Refusal
};

}  // namespace orvvpp::ctrl
