// The calls of ResultStore: open, start and close on the main thread; recordCommands and
// forgetCommands on the main thread; keepResult on the workers; done on the MQTT layer's thread;
// figures and fault on any. They hand their work to the writer thread (StoreWriter.cpp), or, for
// records and results while it is idle, run its cycle themselves.
#include "store/ResultStore.h"

#include <pthread.h>

#include <algorithm>

#include "proc/LogFile.h"
#include "store/StoreState.h"
#include "wire/LogLocation.h"

namespace orvvpp::store {

namespace {

// How often that wait lets its caller do its own duties (the watchdog).
constexpr auto waitSlice = std::chrono::milliseconds(500);

// Set on threads that must never wait on the disk.
thread_local bool t_neverWait = false;

}  // namespace

void ResultStore::neverWaitHere() { t_neverWait = true; }

ResultStore::ResultStore(Options options, Link& link, std::shared_ptr<spdlog::logger> logger)
    : _state(std::make_unique<State>(std::move(options), link, std::move(logger))) {}

ResultStore::~ResultStore() { close(); }

std::vector<CommandRecord> ResultStore::open() {
    State& s = *_state;
    if (s.options.path.empty()) {
        s.logger->info(DEZ_AT("  store: off, results are kept in memory only"));
        return {};
    }
    std::vector<CommandRecord> records;
    const std::size_t slash = s.options.path.rfind('/');
    std::string folderError;
    if (slash != std::string::npos && slash > 0) {
        // Made as the log's folder is; a failure shows as the file's own error below.
        proc::LogFile::makeFolders(s.options.path.substr(0, slash), folderError);
    }
    auto error = s.file.open();
    if (!error) {
        error = s.reconcile();
    }
    if (!error) {
        error = s.loadIndex(&records);
    }
    if (error) {
        records.clear();
        s.enterFault(*error);
        // Ids that no record the file may hold later can take.
        s.nextRecordId = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        return records;
    }
    s.logger->info(DEZ_AT("  store: {} : {} results and {} commands kept from the last run"), s.options.path,
                   s.waiting.size(), records.size());
    std::lock_guard<std::mutex> lock(s.mutex);
    s.onDisk = true;
    return records;
}

void ResultStore::start() {
    State& s = *_state;
    s.publish();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.started || s.closing) {
        return;
    }
    s.started = true;
    s.writer = std::thread([&s] {
        pthread_setname_np(pthread_self(), "vppcmd store");  // for ps, top and the tests
        s.run();
    });
}

std::uint64_t ResultStore::newRecordId() { return _state->nextRecordId.fetch_add(1); }

void ResultStore::recordCommands(std::vector<CommandRecord> records, const std::function<void()>& whileWaiting) {
    State& s = *_state;
    if (records.empty()) {
        return;
    }
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.onDisk || s.closing) {
        return;
    }
    s.intake.commands.insert(s.intake.commands.end(), std::make_move_iterator(records.begin()),
                             std::make_move_iterator(records.end()));
    const std::uint64_t ticket = ++s.intake.commandsAsked;
    // Always the writer's: a sync may stall for as long as the disk likes, and the caller (the
    // main loop) must go on feeding the watchdog meanwhile.
    s.wake.notify_one();
    if (!s.started) {
        return;  // committed first thing when the writer starts
    }
    const auto until = Clock::now() + s.options.commandWait;
    auto settledNow = [&] { return s.commandsDone >= ticket || !s.onDisk || s.closing; };
    while (!settledNow()) {
        const auto now = Clock::now();
        if (now >= until) {
            s.logger->warn(DEZ_AT("  store: commands not on disk after {} s; they run anyway"),
                           std::chrono::duration_cast<std::chrono::seconds>(s.options.commandWait).count());
            return;
        }
        s.settled.wait_until(lock, std::min(until, now + waitSlice), settledNow);
        if (whileWaiting && !settledNow()) {
            lock.unlock();
            whileWaiting();
            lock.lock();
        }
    }
}

void ResultStore::forgetCommands(std::vector<std::uint64_t> ids) {
    State& s = *_state;
    if (ids.empty() || s.options.path.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    s.intake.ends.insert(s.intake.ends.end(), ids.begin(), ids.end());
    s.wake.notify_one();
}

void ResultStore::keepResult(std::string text, std::uint64_t record) {
    State& s = *_state;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.closing) {
        s.logger->warn(DEZ_AT("  store: a result came after the close and is not kept"));
        return;
    }
    s.intakeBytes += text.size();
    s.intake.results.push_back({std::move(text), record});
    // A writer that cannot keep up (a slow disk) holds the callers' memory to the bound too.
    while (s.intakeBytes > s.options.maxBytes && s.intake.results.size() > 1) {
        State::Kept& oldest = s.intake.results.front();
        if (oldest.record != 0) {
            s.intake.ends.push_back(oldest.record);
        }
        s.intakeBytes -= oldest.text.size();
        s.intake.results.pop_front();
        ++s.intake.dropped;
    }
    if (t_neverWait || !s.runHere(lock)) {
        s.wake.notify_one();
    }
}

void ResultStore::done(std::uint64_t tag, Done how) {
    State& s = *_state;
    if (tag == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.intake.dones.empty()) {
        s.intake.firstDone = Clock::now();
    }
    s.intake.dones.emplace_back(tag, how);
    // An acknowledged row only waits to be deleted, which rides along with the next commit: a
    // wake-up for each would cost a writer's cycle per result. The writer comes for them by
    // itself (it waits at most deleteDelay while rows are handed over); woken now only if
    // results wait for room in the window, or if enough have gathered for a commit of their own.
    if (how != Done::acknowledged || s.windowFull ||
        s.intake.dones.size() >= std::max<std::size_t>(1, s.options.window / 2)) {
        s.woken = true;
        s.wake.notify_one();
    }
}

void ResultStore::wake() {
    State& s = *_state;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.woken = true;
    s.wake.notify_one();
}

void ResultStore::stopSending(std::chrono::steady_clock::time_point deadline) {
    State& s = *_state;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.started) {
        s.woken = true;
        s.wake.notify_one();
        s.settled.wait_until(lock, deadline, [&] {
            return s.intake.results.empty() && s.intake.commands.empty() && !s.busy && !s.woken && s.toHand == 0;
        });
    }
    s.sendingStopped = true;
    s.settled.wait(lock, [&] { return !s.handing; });
}

void ResultStore::close() {
    State& s = *_state;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.closing) {
            return;
        }
        s.closing = true;
        s.wake.notify_one();
        s.settled.notify_all();
    }
    if (s.writer.joinable()) {
        s.writer.join();
    } else {
        s.finish();
    }
}

Figures ResultStore::figures() const {
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->figures;
}

std::string ResultStore::fault() const {
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->fault;
}

}  // namespace orvvpp::store
