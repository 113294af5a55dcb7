#include "foundation/async/AsyncFifoMutex.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/async/detail/ParkedWaiter.hpp"

namespace nimbra {

namespace {
// A queued caller is resumed with a value once the lock is its own, or with
// the busy error.
using Waiter = detail::ParkedWaiter<detail::Outcome<void>>;
} // namespace

struct AsyncFifoMutex::State {
    explicit State(std::size_t cap) : maxWaiters(cap) {}

    const std::size_t maxWaiters;
    mutable std::mutex mutex;
    bool locked = false;         // guarded by mutex
    std::deque<Waiter> waiters;  // guarded by mutex; arrival order

    // Fast path: takes a free lock. Throws when the queue is full; returns
    // false when the caller must queue.
    bool tryTakeOrCheckRoom() {
        std::lock_guard lock(mutex);
        if (!locked) {
            locked = true;
            return true;
        }
        if (waiters.size() >= maxWaiters) throw FifoMutexBusyError();
        return false;
    }

    // Runs once the caller has suspended: by then the lock may have been
    // released, or the queue may have filled up.
    void enqueue(Waiter waiter) {
        detail::Outcome<void> answer = detail::valueOutcome<void>({});
        {
            std::lock_guard lock(mutex);
            if (!locked) {
                locked = true;
            } else if (waiters.size() >= maxWaiters) {
                answer = detail::failureOutcome<void>(std::make_exception_ptr(FifoMutexBusyError()));
            } else {
                waiters.push_back(std::move(waiter));
                return;
            }
        }
        std::move(waiter).resume(std::move(answer));
    }

    void unlock() {
        std::optional<Waiter> next;
        {
            std::lock_guard lock(mutex);
            if (waiters.empty()) {
                locked = false;
            } else {
                // Hand-off: the lock stays taken and becomes the first
                // waiter's, so a newcomer cannot slip in before it resumes.
                next.emplace(std::move(waiters.front()));
                waiters.pop_front();
            }
        }
        if (next) std::move(*next).resume(detail::valueOutcome<void>({}));
    }
};

AsyncFifoMutex::AsyncFifoMutex(std::size_t maxWaiters) : state_(std::make_shared<State>(maxWaiters)) {}

AsyncFifoMutex::~AsyncFifoMutex() = default;

boost::asio::awaitable<AsyncFifoMutex::Guard> AsyncFifoMutex::lock() {
    auto state = state_;
    if (state->tryTakeOrCheckRoom()) co_return Guard(state);
    auto park = [state](Waiter waiter) { state->enqueue(std::move(waiter)); };
    detail::unwrap<void>(co_await detail::parkUntilResumed<detail::Outcome<void>>(std::move(park)));
    co_return Guard(state);
}

bool AsyncFifoMutex::isLocked() const {
    std::lock_guard lock(state_->mutex);
    return state_->locked;
}

std::size_t AsyncFifoMutex::waiterCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

AsyncFifoMutex::Guard& AsyncFifoMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

AsyncFifoMutex::Guard::~Guard() { unlock(); }

void AsyncFifoMutex::Guard::unlock() {
    if (auto state = std::exchange(state_, nullptr)) state->unlock();
}

std::string FifoMutexBusyError::description() const { return "Too many operations are waiting for the lock."; }

} // namespace nimbra
