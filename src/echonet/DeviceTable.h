// The known devices: key -> (IPv4 address, object, maps); owned and run by the ECHONET thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "echonet/DeviceKey.h"
#include "echonet/Eoj.h"
#include "echonet/PropertyMap.h"

namespace orvvpp::echonet {

struct DeviceEntry {
    in_addr_t address = 0;  // network byte order
    Eoj eoj;
    std::optional<PropertyMap> getMap;  // nullopt: never read, nothing is refused for it
    std::optional<PropertyMap> setMap;
    bool pinned = false;
};

// One entry per key. A device found again at another address (DHCP) moves there; a pinned
// device keeps the address the settings give it.
class DeviceTable {
public:
    // Adds or updates; returns true when the key is new or its address or object changed.
    bool put(const DeviceKey& key, const DeviceEntry& entry);
    const DeviceEntry* find(const DeviceKey& key) const;
    // The key of the device at this address and object, if any.
    std::optional<DeviceKey> keyAt(in_addr_t address, const Eoj& eoj) const;
    std::size_t size() const { return _devices.size(); }
    const std::map<DeviceKey, DeviceEntry>& all() const { return _devices; }

private:
    std::map<DeviceKey, DeviceEntry> _devices;
};

}  // namespace orvvpp::echonet
