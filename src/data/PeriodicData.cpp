// STUB: replaced by the periodic-record implementation.
#include "data/PeriodicData.h"
namespace orvvpp::data {
PeriodicData::PeriodicData(const std::string& message) : _message(message) {}
void PeriodicData::analizeMessage() {}
std::string PeriodicData::getMessage() const { return _message; }
int32_t PeriodicData::getPeriod() const { return _period; }
int32_t PeriodicData::getCommandKind() const { return _commandKind; }
bool PeriodicData::isStop() const { return _stop; }
int32_t PeriodicData::getNumber() const { return static_cast<int32_t>(_number); }
bool PeriodicData::isOneShot() const { return _period == 0; }
bool PeriodicData::isTargetAll() const { return false; }
bool PeriodicData::isDue() const { return false; }
void PeriodicData::scheduleNext() {}
}  // namespace orvvpp::data
