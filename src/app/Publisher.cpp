// Results and replies to the server; runs on the workers, the main loop, the stop and the
// store's writer.
#include "app/Publisher.h"

#include <exception>
#include <utility>

#include "conn/UpperConnectionManager.h"
#include "stats/StatsCounters.h"
#include "wire/LogLocation.h"

namespace orvvpp::app {

void Publisher::publishFor(std::string text, std::uint64_t record) {
    if (_ctx.store) {
        // Counted before it goes: whoever sees the result may already ask for the figures.
        stats::StatsCounters::instance().resultPublished(text);
        _ctx.store->keepResult(std::move(text), record);
        return;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_open) {
        _queue.push(std::move(text));
        return;
    }
    drainLocked();
    sendLocked(text);
}

void Publisher::queue(std::string text, std::uint64_t record) {
    if (_ctx.store) {
        publishFor(std::move(text), record);
        return;
    }
    _queue.push(std::move(text));
}

void Publisher::publishPending() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_open) {
        drainLocked();
    }
}

void Publisher::setOpen(bool open) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _open = open;
        _linkOpen.store(open);
    }
    if (_ctx.store) {
        _ctx.store->wake();
    }
}

void Publisher::drainLocked() {
    for (std::string text = _queue.pop(); !text.empty(); text = _queue.pop()) {
        sendLocked(text);
    }
}

void Publisher::sendLocked(const std::string& text) {
    // Counted before it goes: whoever sees the result may already ask for the figures.
    stats::StatsCounters::instance().resultPublished(text);
    handOver(text, 0);
}

bool Publisher::up() { return _linkOpen.load() && _ctx.upperConn->getConnectStatus() == 1; }

bool Publisher::send(const std::string& text, std::uint64_t tag) {
    if (handOver(text, tag) == 0) {
        return true;
    }
    if (tag == 0 || _ctx.upperConn->getConnectStatus() != 1) {
        return false;  // the link went away meanwhile: the store hands it over again later
    }
    // Refused by the layer while connected (larger than its bound): it never will be sent, and
    // must not hold back the results behind it.
    _ctx.logger->error(DEZ_AT("  send to server : result of {} bytes refused by the MQTT layer : dropped"),
                       text.size());
    _ctx.store->done(tag, store::Done::refused);
    return true;
}

int32_t Publisher::handOver(const std::string& text, std::uint64_t tag) {
    _ctx.logger->debug(DEZ_AT("  start Send Data : Send Data -> {}"), text);
    _ctx.logger->flush();
    const int32_t result = sendToServer(text, tag);
    _ctx.logger->debug(DEZ_AT("  end Send Data (MQTT publish) -> {} ({})"), result == 0 ? "success" : "failed",
                       result);
    return result;
}

int32_t Publisher::sendToServer(const std::string& text, std::uint64_t tag) {
    _ctx.logger->info(DEZ_AT("  send to server : publish message -> {}"), text);
    // Accepted while the link is down, a result only waits in the layer's queue: it is not yet
    // sent, and at a stop it never will be (the layer counts it in the log).
    const bool linkUp = _ctx.upperConn->getConnectStatus() == 1;
    const int32_t result = tag != 0 ? _ctx.upperConn->dataSenderTagged(text, tag) : _ctx.upperConn->dataSender(text);
    _ctx.logger->info(DEZ_AT("  publish finish : result -> {}({})"),
                      result != 0 ? "failed" : linkUp ? "success" : "queued", result);
    return result;
}

void Publisher::sendLater(std::string text, std::uint64_t record) {
    queue(std::move(text), record);
    _ctx.wait.notify();
}

void Publisher::forget(std::uint64_t record) {
    if (record != 0 && _ctx.store) {
        _ctx.store->forgetCommands({record});
    }
}

// Counted as published, as a reply that the main loop publishes; the layer counts what it could
// not send in the end.
bool Publisher::sendStraight(std::string text) {
    stats::StatsCounters::instance().resultPublished(text);
    _ctx.logger->info(DEZ_AT("  send to server : publish message -> {}"), text);
    return conn::UpperConnectionManager::replyInReceive(text);
}

// Before the wait for the running commands, so that the server learns at once which of its
// commands will not run; the results that the workers publish meanwhile wait for the lock.
// With the store, each reply is kept: what the link cannot take before the stop goes out
// after the next start.
std::size_t Publisher::publishStopReplies(Clock::time_point deadline) {
    std::size_t unsent = 0;
    if (_ctx.store) {
        for (auto& [text, record] : _stopReplies) {
            publishFor(std::move(text), record);
        }
    } else {
        std::lock_guard<std::mutex> lock(_mutex);
        for (const auto& reply : _stopReplies) {
            if (!_open || Clock::now() >= deadline || sendToServer(reply.first) != 0) {
                ++unsent;
            }
        }
    }
    if (!_stopReplies.empty()) {
        _ctx.logger->info(DEZ_AT("    answered at stop : not started -> {} : unanswered -> {}"),
                          _stopReplies.size() - unsent, unsent);
        _ctx.logger->flush();
    }
    _stopReplies.clear();
    return unsent;
}

}  // namespace orvvpp::app
