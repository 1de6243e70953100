// The mark that a periodic entry's run is still executing.
#pragma once

#include <atomic>
#include <memory>

namespace orvvpp::data {

// Created by PeriodicData::startRun and carried to the worker that executes the run; while
// it lives, the entry is not handed out again. The worker holds it on its stack, so the run
// ends however the command ends. Move-only; a default or moved-from mark marks nothing.
class RunMark {
public:
    RunMark() = default;
    // Sets `running` until this mark ends.
    explicit RunMark(std::shared_ptr<std::atomic<bool>> running);
    RunMark(RunMark&& other) noexcept;
    RunMark& operator=(RunMark&& other) noexcept;
    RunMark(const RunMark&) = delete;
    RunMark& operator=(const RunMark&) = delete;
    virtual ~RunMark();

    bool marksARun() const { return _running != nullptr; }

private:
    void finish() noexcept;

    // Shared with the entry and its copies; atomic: set on the main thread, cleared by the worker.
    std::shared_ptr<std::atomic<bool>> _running;
};

}  // namespace orvvpp::data
