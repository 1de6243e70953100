// How tagged messages ended: the application's done function and the messages the library holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace mqttif {

// Hands `how` (MQTTIF_DONE_*) for `tag` to the done function; tag 0 is untracked. While a
// DeferredDone lives on this thread the call waits until the outermost one ends, so that the
// function never runs under a lock of the layer or inside a callback of the library.
void notifyDone(std::uint64_t tag, int how);

class DeferredDone {
public:
    DeferredDone();
    ~DeferredDone();
    DeferredDone(const DeferredDone&) = delete;
    DeferredDone& operator=(const DeferredDone&) = delete;
};

// The messages handed to the library and not yet answered, by message id. The library answers a
// QoS 1 message at its PUBACK and a QoS 0 one once written; it drops unwritten QoS 0 packets at
// its next connect without a word. Used by the network thread, then by closeSession once that
// thread has ended.
class HandedMessages {
public:
    struct Entry {
        std::uint64_t tag = 0;
        int qos = 0;
        std::string topic;
        std::size_t bytes = 0;  // topic and payload
    };

    // The library took a message as `mid`.
    void add(int mid, Entry entry);
    // The library answered `mid`; false for an id not handed over or already given up.
    bool take(int mid, Entry& entry);
    // Gives up the QoS 0 messages (qos0Only) or all of them, each LOST; returns how many.
    std::size_t loseAll(bool qos0Only);
    std::size_t size() const { return _byMid.size(); }
    std::size_t bytes() const { return _bytes; }

private:
    std::unordered_map<int, Entry> _byMid;
    std::size_t _bytes = 0;  // sum of Entry::bytes over _byMid
};

}  // namespace mqttif
