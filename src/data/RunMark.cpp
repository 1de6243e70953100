// A periodic entry's run mark: set while the run executes, cleared when the mark ends.
#include "data/RunMark.h"

#include <utility>

namespace orvvpp::data {

RunMark::RunMark(std::shared_ptr<std::atomic<bool>> running) : _running(std::move(running)) {
    if (_running) {
        _running->store(true);
    }
}

RunMark::RunMark(RunMark&& other) noexcept : _running(std::move(other._running)) {}

RunMark& RunMark::operator=(RunMark&& other) noexcept {
    if (this != &other) {
        finish();
        _running = std::move(other._running);
    }
    return *this;
}

RunMark::~RunMark() { finish(); }

void RunMark::finish() noexcept {
    if (_running) {
        _running->store(false);
        _running.reset();
    }
}

}  // namespace orvvpp::data
