// The ECHONET Lite exchanges, device by device; owned and run by the ECHONET thread alone.
#include "echonet/EchonetEngine.h"

#include <arpa/inet.h>

#include <algorithm>

#include "echonet/AnswerReader.h"
#include "wire/LogLocation.h"

namespace orvvpp::echonet {

namespace {

// The first list comes in announcements; the second is what discovery asks for.
constexpr uint8_t EPC_INSTANCE_LIST = 0xD5;
constexpr uint8_t EPC_INSTANCE_LIST_S = 0xD6;
// At most this many jobs wait for an unknown device; beyond that, a job ends at once with
// DeviceNotFound.
constexpr std::size_t PARKED_LIMIT = 256;
// Objects that announcements may make us ask about: a node that announces ever new objects
// cannot grow the lanes without end.
constexpr std::size_t LANE_LIMIT = 1024;

// The address is kept in network byte order, as in_addr expects; used only in logs.
std::string addressText(in_addr_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Frames in these ranges go to matchAnswer; INF and INFC fall in the second range but are handled
// as notifications.
bool isAnswer(uint8_t esv) {
    return (esv >= 0x50 && esv <= 0x5F) || (esv >= 0x70 && esv <= 0x7F && esv != INF && esv != INFC);
}

}  // namespace

EchonetEngine::EchonetEngine(const EchonetSettings& settings, EchonetSocket& socket, EchonetStats& stats,
                             std::shared_ptr<spdlog::logger> logger)
    : _settings(settings),
      _socket(socket),
      _stats(stats),
      _logger(std::move(logger)),
      _node(settings.makerCode, nodeUniqueId(settings.bindAddress)),
      _discovery(settings) {}

// The map creates the lane on first use, keyed by address and object code; address and object are
// set on every call, so a new lane has them.
Lane& EchonetEngine::lane(in_addr_t address, const Eoj& eoj) {
    Lane& found = _lanes[{address, eoj.code()}];
    found.address = address;
    found.eoj = eoj;
    return found;
}

void EchonetEngine::start(Clock::time_point now) {
    // Pinned devices enter the table before any discovery, so requests for them dispatch at once;
    // one with an unparsable address is skipped and never probed.
    for (const PinnedDevice& pinned : _settings.pinned) {
        in_addr address{};
        if (inet_pton(AF_INET, pinned.address.c_str(), &address) != 1) {
            _logger->error(DEZ_AT("  echonet : pinned device {} has no IPv4 address, left out"), pinned.address);
            continue;
        }
        DeviceEntry entry;
        entry.address = address.s_addr;
        entry.eoj = Eoj::fromCode(pinned.eoj);
        entry.pinned = true;
        _table.put(DeviceKey{pinned.eoj, pinned.maker, DeviceKey::normalSerial(pinned.serial)}, entry);
        // Its maps, so that an EPC it does not list is refused without a frame.
        Job probe;
        probe.kind = Job::Probe;
        lane(entry.address, entry.eoj).waiting.push_back(std::move(probe));
    }
    _stats.devices = static_cast<uint32_t>(_table.size());
    const auto announcement = _node.announcement(nextTid()).encode();
    if (_socket.sendToGroup(announcement)) {
        ++_stats.framesOut;
    }
    for (auto& entry : _lanes) {
        pump(entry.second, now);
    }
    discover(now);
}

void EchonetEngine::discover(Clock::time_point now) {
    Frame get;
    get.tid = nextTid();
    get.seoj = Eoj::fromCode(CONTROLLER);
    get.deoj = Eoj::fromCode(NODE_PROFILE);
    get.esv = GET;
    get.properties.push_back({EPC_INSTANCE_LIST_S, {}});
    // Marked as started before the send, so answers with this TID are matched and the next
    // discovery is due one interval later even if the send fails.
    _discovery.started(now, get.tid);
    ++_stats.discoveries;
    if (_socket.sendToGroup(get.encode())) {
        ++_stats.framesOut;
    }
}

void EchonetEngine::submit(Job job, Clock::time_point now) {
    // A job marked overloaded before it got here ends at once and counts neither as a read nor as
    // a write.
    if (job.overloaded) {
        ++_stats.overloaded;
        endJob(job, Outcome{Outcome::Overloaded, {}});
        return;
    }
    ++(job.kind == Job::Write ? _stats.writes : _stats.reads);
    dispatch(std::move(job), now);
}

void EchonetEngine::dispatch(Job job, Clock::time_point now) {
    const DeviceEntry* device = _table.find(job.key);
    if (device == nullptr) {
        park(std::move(job), now);
        return;
    }
    // A map never read (nullopt) lets every EPC through; a known map that lacks the EPC ends the
    // job without a frame.
    const auto& map = job.kind == Job::Write ? device->setMap : device->getMap;
    if (map && !map->contains(job.epc)) {
        ++_stats.notListed;
        endJob(job, Outcome{Outcome::EpcNotListed, {}});
        return;
    }
    Lane& target = lane(device->address, device->eoj);
    // The limit counts only waiting jobs, so a lane holds up to perDeviceLimit plus the one in
    // flight.
    if (target.waiting.size() >= _settings.perDeviceLimit) {
        ++_stats.overloaded;
        endJob(job, Outcome{Outcome::Overloaded, {}});
        return;
    }
    target.waiting.push_back(std::move(job));
    pump(target, now);
}

void EchonetEngine::park(Job job, Clock::time_point now) {
    // An unknown device may start a discovery early, unless one is still listening or the hold-off
    // since the last one has not passed.
    if (!_discovery.listening(now) && _discovery.mayStartEarly(now)) {
        _logger->info(DEZ_AT("  echonet : {} is not known: looking for devices"), job.key.text());
        discover(now);
    }
    // If no discovery is listening even now, because the hold-off blocked it, or the park is full,
    // the device is given up at once.
    if (!_discovery.listening(now) || _parked.size() >= PARKED_LIMIT) {
        ++_stats.notFound;
        endJob(job, Outcome{Outcome::DeviceNotFound, {}});
        return;
    }
    // The same length as the discovery's listening window: with requestTimeout 1 s and retries 2,
    // that is 4 s.
    job.parkedUntil = now + _settings.requestTimeout * (2 + _settings.retries);
    _parked.push_back(std::move(job));
}

void EchonetEngine::retryParked(Clock::time_point now) {
    std::vector<Job> parked;
    // Swapped out so the loop walks a fixed list while the jobs still waiting go back into _parked
    // in their order.
    parked.swap(_parked);
    for (Job& job : parked) {
        if (_table.find(job.key) != nullptr) {
            dispatch(std::move(job), now);
        } else if (now >= job.parkedUntil) {
            ++_stats.notFound;
            endJob(job, Outcome{Outcome::DeviceNotFound, {}});
        } else {
            _parked.push_back(std::move(job));
        }
    }
}

void EchonetEngine::pump(Lane& lane, Clock::time_point now) {
    // One request per lane at a time; the next waiting job goes only once the current one has
    // ended.
    if (!lane.current && !lane.waiting.empty()) {
        InFlight flight;
        flight.job = std::move(lane.waiting.front());
        lane.waiting.pop_front();
        // A write may have been carried out although its answer was lost: it goes once.
        flight.sendsLeft = flight.job.kind == Job::Write ? 0 : _settings.retries;
        lane.current = std::move(flight);
        send(lane, now);
    }
}

void EchonetEngine::send(Lane& lane, Clock::time_point now) {
    InFlight& flight = *lane.current;
    Frame frame;
    // Every send, including resends, takes a new TID, so a late answer to an earlier send no
    // longer matches the lane.
    flight.tid = frame.tid = nextTid();
    frame.seoj = Eoj::fromCode(CONTROLLER);
    frame.deoj = lane.eoj;
    if (flight.job.kind == Job::Probe) {
        frame.esv = GET;
        for (uint8_t epc : AnswerReader::PROBED) {
            frame.properties.push_back({epc, {}});
        }
    } else {
        frame.esv = flight.job.kind == Job::Write ? SETC : GET;
        frame.properties.push_back({flight.job.epc, flight.job.kind == Job::Write ? flight.job.edt : std::vector<uint8_t>{}});
    }
    // The deadline is set even when the send fails, so a lost send is resent or times out like a
    // lost answer.
    flight.deadline = now + _settings.requestTimeout;
    if (_socket.sendTo(lane.address, frame.encode())) {
        ++_stats.framesOut;
    }
}

void EchonetEngine::endJob(Job& job, Outcome outcome) {
    // Probes and jobs without a callback end silently. Ok, Timeout and Refused are counted here;
    // the other outcomes are counted by the callers.
    if (job.kind == Job::Probe || !job.done) {
        return;
    }
    switch (outcome.kind) {
        case Outcome::Ok: ++_stats.ok; break;
        case Outcome::Timeout: ++_stats.timeouts; break;
        case Outcome::Refused: ++_stats.refused; break;
        default: break;
    }
    // The callback is taken out and cleared before it runs, so ending the same job again does
    // nothing.
    Done done = std::move(job.done);
    job.done = nullptr;
    done(std::move(outcome));
}

void EchonetEngine::finish(Lane& lane, Outcome outcome, Clock::time_point now) {
    // The lane is freed before the callback runs, and then pump starts its next waiting job.
    InFlight flight = std::move(*lane.current);
    lane.current.reset();
    endJob(flight.job, std::move(outcome));
    pump(lane, now);
}

void EchonetEngine::expire(Lane& lane, Clock::time_point now) {
    InFlight& flight = *lane.current;
    // A read with retries 2 is sent three times and times out at the third deadline; a write has
    // none left and times out at the first.
    if (flight.sendsLeft > 0) {
        --flight.sendsLeft;
        ++_stats.resends;
        send(lane, now);
        return;
    }
    if (flight.job.kind == Job::Probe) {
        _logger->warn(DEZ_AT("  echonet : {} object 0x{:06X} did not answer the Get of its maker code, serial and maps"),
                      addressText(lane.address), lane.eoj.code());
    }
    finish(lane, Outcome{Outcome::Timeout, {}}, now);
}

Clock::time_point EchonetEngine::onTimers(Clock::time_point now) {
    // The result is the earliest of the next discovery, each lane's deadline and each parked job's
    // limit.
    if (_discovery.due(now)) {
        discover(now);
    }
    Clock::time_point next = _discovery.nextDue();
    for (auto& entry : _lanes) {
        Lane& lane = entry.second;
        if (lane.current && now >= lane.current->deadline) {
            expire(lane, now);
        }
        // Read after expire, so a deadline that a resend just moved is what counts, and a finished
        // lane drops out.
        if (lane.current) {
            next = std::min(next, lane.current->deadline);
        }
    }
    // Parked jobs whose device has appeared dispatch now and expired ones end, before the limits
    // of the rest join the minimum.
    retryParked(now);
    for (const Job& job : _parked) {
        next = std::min(next, job.parkedUntil);
    }
    return next;
}

void EchonetEngine::onDatagram(const uint8_t* data, std::size_t size, in_addr_t from, Clock::time_point now) {
    ++_stats.framesIn;
    Frame frame;
    ParseError error = ParseError::None;
    // The length is checked before parsing; frames of the other format are counted apart from
    // malformed ones.
    if (size > MAX_FRAME_BYTES || !Frame::parse(data, size, frame, error)) {
        ++(error == ParseError::Format2 ? _stats.otherFormat : _stats.malformed);
        _logger->debug(DEZ_AT("  echonet : {} sent {} bytes that are no frame: {}"), addressText(from), size,
                       size > MAX_FRAME_BYTES ? "too long" : parseErrorName(error));
        return;
    }
    if (isAnswer(frame.esv)) {
        if (!matchAnswer(frame, from, now)) {
            ++_stats.unmatched;
        }
        return;
    }
    if (frame.esv == INF || frame.esv == INFC) {
        ++_stats.notifications;
        // An INFC addressed to our node is answered; an instance list from a node profile starts
        // probes of the objects it names.
        if (frame.esv == INFC && _node.addresses(frame.deoj)) {
            answerRequest(frame, from);
        }
        const Property* list = frame.find(EPC_INSTANCE_LIST);
        if (list != nullptr && frame.seoj.classCode() == NODE_PROFILE_CLASS) {
            onInstances(list->edt, from, now);
        }
        return;
    }
    // Any other request is answered only when it is addressed to our node.
    if (_node.addresses(frame.deoj)) {
        answerRequest(frame, from);
    }
}

void EchonetEngine::answerRequest(const Frame& frame, in_addr_t from) {
    std::optional<Frame> reply;
    // An INFC is confirmed by echoing its EPCs with empty values, sent from the object it was
    // addressed to.
    if (frame.esv == INFC) {
        reply = frame;
        reply->esv = INFC_RES;
        std::swap(reply->seoj, reply->deoj);
        for (auto& property : reply->properties) {
            property.edt.clear();
        }
    } else {
        reply = _node.answer(frame);
    }
    if (reply && _socket.sendTo(from, reply->encode())) {
        ++_stats.answered;
        ++_stats.framesOut;
    }
}

bool EchonetEngine::matchAnswer(const Frame& frame, in_addr_t from, Clock::time_point now) {
    // Every node answers discovery with the same TID, so this branch takes each of them; an answer
    // without the list, or of another service, is not taken.
    if (_discovery.isDiscoveryTid(frame.tid) && frame.seoj.classCode() == NODE_PROFILE_CLASS) {
        const Property* list = frame.find(EPC_INSTANCE_LIST_S);
        if (list == nullptr || (frame.esv != GET_RES && frame.esv != GET_SNA)) {
            return false;
        }
        onInstances(list->edt, from, now);
        return true;
    }
    // A lane is found by the sender's address and object; the TID must be that of the send in
    // flight and the destination must be a controller.
    const auto it = _lanes.find({from, frame.seoj.code()});
    if (it == _lanes.end() || !it->second.current || it->second.current->tid != frame.tid ||
        frame.deoj.classCode() != Eoj::fromCode(CONTROLLER).classCode()) {
        return false;
    }
    Lane& lane = it->second;
    const Outcome::Kind kind = AnswerReader::judge(lane.current->job, frame);
    // The request stays in flight until its deadline, so a proper answer may still come.
    if (kind == Outcome::BadRequest) {
        return false;  // the right TID but not an answer to what was asked: not taken
    }
    // The probe's answer fills the table first, so parked jobs for that device can then dispatch
    // at once.
    if (lane.current->job.kind == Job::Probe) {
        learnProbe(lane, frame);
        finish(lane, Outcome{kind, {}}, now);
        retryParked(now);
        return true;
    }
    Outcome outcome{kind, {}};
    // Only a successful read carries a value back; a write's answer or a refusal has none.
    if (kind == Outcome::Ok && lane.current->job.kind == Job::Read) {
        outcome.edt = frame.properties.front().edt;
    }
    finish(lane, std::move(outcome), now);
    return true;
}

void EchonetEngine::learnProbe(const Lane& lane, const Frame& frame) {
    const auto found = AnswerReader::probed(lane.address, lane.eoj, frame);
    if (!found) {
        _logger->warn(DEZ_AT("  echonet : {} object 0x{:06X} gave no maker code: not in the device table"),
                      addressText(lane.address), lane.eoj.code());
        return;
    }
    // A device pinned under another serial (or none) takes the maps of what answers there.
    if (const auto pinned = _table.keyAt(lane.address, lane.eoj); pinned && !(*pinned == found->first)) {
        // The pinned entry only takes the maps, since put copies nothing else from an unpinned
        // entry; the found key is then added alongside it, because put never erases a pinned entry
        // at the same place.
        const DeviceEntry* entry = _table.find(*pinned);
        if (entry != nullptr && entry->pinned) {
            _table.put(*pinned, found->second);
        }
    }
    if (_table.put(found->first, found->second)) {
        _logger->info(DEZ_AT("  echonet : device {} at {}"), found->first.text(), addressText(lane.address));
    }
    _stats.devices = static_cast<uint32_t>(_table.size());
    ++_stats.probed;
}

void EchonetEngine::onInstances(const std::vector<uint8_t>& edt, in_addr_t from, Clock::time_point now) {
    for (const Eoj& eoj : Discovery::instances(edt)) {
        // Objects already in the table at this address are not probed again.
        if (_table.keyAt(from, eoj)) {
            continue;
        }
        // At the limit the rest of the list is left out, not just this object; the warning comes
        // once in the engine's life.
        if (_lanes.size() >= LANE_LIMIT && _lanes.count({from, eoj.code()}) == 0) {
            if (!_laneLimitLogged) {
                _laneLimitLogged = true;
                _logger->warn(DEZ_AT("  echonet : {} objects known: 0x{:06X} at {} and any further are left out"),
                              LANE_LIMIT, eoj.code(), addressText(from));
            }
            return;
        }
        Lane& target = lane(from, eoj);
        // At most one probe per lane is queued or in flight, and a new one is added only while the
        // lane has room.
        const bool probing = (target.current && target.current->job.kind == Job::Probe) ||
                             std::any_of(target.waiting.begin(), target.waiting.end(),
                                         [](const Job& job) { return job.kind == Job::Probe; });
        if (!probing && target.waiting.size() < _settings.perDeviceLimit) {
            Job probe;
            probe.kind = Job::Probe;
            target.waiting.push_back(std::move(probe));
            pump(target, now);
        }
    }
}

void EchonetEngine::stopAll() {
    // Every in-flight, waiting and parked job gets Stopped through its callback; the lanes
    // themselves stay, empty.
    for (auto& entry : _lanes) {
        Lane& lane = entry.second;
        if (lane.current) {
            endJob(lane.current->job, Outcome{Outcome::Stopped, {}});
            lane.current.reset();
        }
        for (Job& job : lane.waiting) {
            endJob(job, Outcome{Outcome::Stopped, {}});
        }
        lane.waiting.clear();
    }
    for (Job& job : _parked) {
        endJob(job, Outcome{Outcome::Stopped, {}});
    }
    _parked.clear();
}

}  // namespace orvvpp::echonet
