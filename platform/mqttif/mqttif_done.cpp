// The done function of tagged messages and the record of messages the library holds; any thread.
#include "mqttif_done.h"

#include "mqttif_internal.h"

#include <atomic>
#include <utility>
#include <vector>

namespace mqttif {

namespace {

std::atomic<mqttif_done_fn> doneSink{nullptr};

// Calls held back on this thread while a DeferredDone lives.
thread_local int deferDepth = 0;
thread_local std::vector<std::pair<std::uint64_t, int>> deferredCalls;

void callSink(std::uint64_t tag, int how) {
    const mqttif_done_fn sink = doneSink.load();
    if (sink != nullptr) {
        guarded("done function", [sink, tag, how] { sink(tag, how); });
    }
}

}  // namespace

void notifyDone(std::uint64_t tag, int how) {
    if (tag == 0) {
        return;
    }
    if (deferDepth > 0) {
        try {
            deferredCalls.emplace_back(tag, how);
            return;
        } catch (const std::exception&) {
            // Out of memory: a call under a lock is better than a tag that never comes back.
        }
    }
    callSink(tag, how);
}

DeferredDone::DeferredDone() { ++deferDepth; }

DeferredDone::~DeferredDone() {
    if (--deferDepth > 0 || deferredCalls.empty()) {
        return;
    }
    std::vector<std::pair<std::uint64_t, int>> calls;
    calls.swap(deferredCalls);
    for (const auto& call : calls) {
        callSink(call.first, call.second);
    }
}

void HandedMessages::add(int mid, Entry entry) {
    auto it = _byMid.find(mid);
    if (it != _byMid.end()) {
        // The library reused an id still waiting (65535 messages later): whichever answer comes
        // is taken for the new one, so the old one may be handed over again.
        notifyDone(it->second.tag, MQTTIF_DONE_LOST);
        _bytes -= it->second.bytes;
        _bytes += entry.bytes;
        it->second = std::move(entry);
        return;
    }
    const std::size_t bytes = entry.bytes;
    _byMid.emplace(mid, std::move(entry));
    _bytes += bytes;
}

bool HandedMessages::take(int mid, Entry& entry) {
    auto it = _byMid.find(mid);
    if (it == _byMid.end()) {
        return false;
    }
    entry = std::move(it->second);
    _bytes -= entry.bytes;
    _byMid.erase(it);
    return true;
}

std::size_t HandedMessages::loseAll(bool qos0Only) {
    std::size_t lost = 0;
    for (auto it = _byMid.begin(); it != _byMid.end();) {
        if (qos0Only && it->second.qos != 0) {
            ++it;
            continue;
        }
        notifyDone(it->second.tag, MQTTIF_DONE_LOST);
        ++lost;
        _bytes -= it->second.bytes;
        it = _byMid.erase(it);
    }
    return lost;
}

}  // namespace mqttif

extern "C" void mqttif_setDone(mqttif_done_fn fn) { mqttif::doneSink.store(fn); }
