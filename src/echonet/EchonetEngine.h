// The ECHONET Lite exchanges: device lanes, matching of answers, discovery and our node's
// answers; owned and run by the ECHONET thread alone (EchonetService hands it work).
#pragma once

#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "echonet/DeviceTable.h"
#include "echonet/Discovery.h"
#include "echonet/EchonetSettings.h"
#include "echonet/EchonetSocket.h"
#include "echonet/EchonetStats.h"
#include "echonet/Frame.h"
#include "echonet/Job.h"
#include "echonet/NodeProfile.h"

namespace orvvpp::echonet {

class EchonetEngine {
public:
    EchonetEngine(const EchonetSettings& settings, EchonetSocket& socket, EchonetStats& stats,
                  std::shared_ptr<spdlog::logger> logger);

    // Pinned devices in the table, the announcement of our instances, the first discovery.
    void start(Clock::time_point now);
    void submit(Job job, Clock::time_point now);
    void onDatagram(const uint8_t* data, std::size_t size, in_addr_t from, Clock::time_point now);
    // Runs what is due; returns the next time something will be.
    Clock::time_point onTimers(Clock::time_point now);
    // Ends every job with Stopped.
    void stopAll();

private:
    using LaneId = std::pair<in_addr_t, uint32_t>;

    void dispatch(Job job, Clock::time_point now);
    void park(Job job, Clock::time_point now);
    void retryParked(Clock::time_point now);
    void pump(Lane& lane, Clock::time_point now);
    void send(Lane& lane, Clock::time_point now);
    void finish(Lane& lane, Outcome outcome, Clock::time_point now);
    void endJob(Job& job, Outcome outcome);
    void expire(Lane& lane, Clock::time_point now);

    bool matchAnswer(const Frame& frame, in_addr_t from, Clock::time_point now);
    void learnProbe(const Lane& lane, const Frame& frame);
    void onInstances(const std::vector<uint8_t>& edt, in_addr_t from, Clock::time_point now);
    void answerRequest(const Frame& frame, in_addr_t from);
    void discover(Clock::time_point now);
    uint16_t nextTid() { return ++_tid; }
    Lane& lane(in_addr_t address, const Eoj& eoj);

    const EchonetSettings& _settings;  // immutable, owned by EchonetService
    EchonetSocket& _socket;
    EchonetStats& _stats;
    std::shared_ptr<spdlog::logger> _logger;
    NodeProfile _node;
    DeviceTable _table;
    Discovery _discovery;
    std::map<LaneId, Lane> _lanes;
    std::vector<Job> _parked;  // requests for devices a running discovery may still find
    uint16_t _tid = 0;
    bool _laneLimitLogged = false;
};

}  // namespace orvvpp::echonet
