// The record built from one server message: whether, when and how often it runs.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace orvvpp::data {

// Copyable; the wait queue holds copies by value.
class PeriodicData {
public:
    explicit PeriodicData(const std::string& message);
    virtual ~PeriodicData() = default;

    void analizeMessage();

    std::string getMessage() const;
    int32_t getPeriod() const;
    int32_t getCommandKind() const;
    bool isStop() const;
    int32_t getNumber() const;  // low 32 bits of the number; -1 when absent
    bool isOneShot() const;
    bool isTargetAll() const;
    bool isDue() const;
    void scheduleNext();

private:
    std::string _message;
    std::string _periodText;
    std::string _targetText;
    int32_t _period = 0;
    int32_t _targetNumber = -1;
    std::time_t _registeredAt = 0;
    std::time_t _nextDue = 0;
    bool _stop = false;
    int32_t _commandKind = -1;
    uint64_t _number = UINT64_MAX;
    std::shared_ptr<spdlog::logger> _logger;
};

}  // namespace orvvpp::data
