#include "application/assistant/AssistantCreationLatch.hpp"

namespace nimbra {

boost::asio::awaitable<AssistantCreationOutcome> AssistantCreationLatch::wait() {
    std::optional<AssistantCreationOutcome> ready;
    OneShot<AssistantCreationOutcome> shot;
    {
        std::lock_guard lock(mutex_);
        if (result_) {
            ready = *result_;
        } else {
            // Every waiter keeps its own place: a later waiter never takes an
            // earlier one's, so none is left parked for ever.
            waiters_.push_back(shot);
        }
    }
    if (ready) co_return std::move(*ready);
    co_return co_await shot.wait();
}

void AssistantCreationLatch::complete(AssistantCreationOutcome outcome) {
    std::vector<OneShot<AssistantCreationOutcome>> parked;
    {
        std::lock_guard lock(mutex_);
        if (result_) return;
        result_ = outcome;
        parked.swap(waiters_);
    }
    for (const auto& shot : parked) shot.resume(outcome);
}

bool AssistantCreationLatch::isCompleted() const {
    std::lock_guard lock(mutex_);
    return result_.has_value();
}

std::size_t AssistantCreationLatch::parkedWaiterCount() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

} // namespace nimbra
