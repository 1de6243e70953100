// The one desk where a request's answer is handed back to the front (any thread).
#include "front/Completion.h"

#include <utility>

#include "front/RefusalCode.h"

namespace orvvpp::front {

// Shared by the copies of one Completion; `_answered` makes the first call the only one.
class Completion::Desk {
public:
    explicit Desk(Deliver deliver) : _deliver(std::move(deliver)) {}
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;

    ~Desk() {
        if (!_answered.exchange(true)) {
            _deliver(Response::failure(code::INTERNAL_ERROR));
        }
    }

    bool answer(Response response) {
        if (_answered.exchange(true)) {
            return false;
        }
        _deliver(std::move(response));
        return true;
    }

    bool answered() const { return _answered.load(); }

private:
    const Deliver _deliver;        // immutable after construction
    std::atomic<bool> _answered{false};
};

Completion::Completion(Deliver deliver) : _desk(std::make_shared<Desk>(std::move(deliver))) {}

bool Completion::operator()(Response response) const {
    return _desk && _desk->answer(std::move(response));
}

bool Completion::done() const {
    return !_desk || _desk->answered();
}

}  // namespace orvvpp::front
