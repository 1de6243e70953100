// The device table; owned and run by the ECHONET thread.
#include "echonet/DeviceTable.h"

namespace orvvpp::echonet {

bool DeviceTable::put(const DeviceKey& key, const DeviceEntry& entry) {
    auto it = _devices.find(key);
    if (it == _devices.end()) {
        // An entry that sat at this address and object under another key (a device replaced
        // by a new one) is no longer there.
        if (const auto old = keyAt(entry.address, entry.eoj); old && !_devices.at(*old).pinned) {
            _devices.erase(*old);
        }
        _devices.emplace(key, entry);
        return true;
    }
    DeviceEntry& known = it->second;
    if (known.pinned && !entry.pinned) {
        // Discovery may bring the maps of a pinned device, never another address.
        if (entry.getMap) {
            known.getMap = entry.getMap;
        }
        if (entry.setMap) {
            known.setMap = entry.setMap;
        }
        return false;
    }
    const bool moved = known.address != entry.address || known.eoj != entry.eoj;
    known = entry;
    return moved;
}

const DeviceEntry* DeviceTable::find(const DeviceKey& key) const {
    const auto it = _devices.find(key);
    return it == _devices.end() ? nullptr : &it->second;
}

std::optional<DeviceKey> DeviceTable::keyAt(in_addr_t address, const Eoj& eoj) const {
    for (const auto& [key, entry] : _devices) {
        if (entry.address == address && entry.eoj == eoj) {
            return key;
        }
    }
    return std::nullopt;
}

}  // namespace orvvpp::echonet
