// STUB: replaced by the MQTT connection implementation.
#include "conn/UpperConnectionManager.h"
#include "mqttif.h"
namespace orvvpp::conn {
UpperConnectionManager::UpperConnectionManager() : _logger(spdlog::get("dez")), _setting(data::SettingData::getInstance()) {}
UpperConnectionManager::~UpperConnectionManager() { destroy(); }
int32_t UpperConnectionManager::initConn() { return -1; }
int32_t UpperConnectionManager::getStatus() const { return _status; }
int32_t UpperConnectionManager::getConnectStatus() const { return ::getConnectStatus(); }
std::string UpperConnectionManager::getPubTopic() const { return _pubTopic; }
std::string UpperConnectionManager::getSubTopic() const { return _subTopic; }
void UpperConnectionManager::setReceiver(Receiver receiver) { setReceive(receiver); }
int32_t UpperConnectionManager::dataSender(std::string message) { return dataSend(1, 0, message.c_str(), nullptr); }
}  // namespace orvvpp::conn
