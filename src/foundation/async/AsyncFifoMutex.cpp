#include "foundation/async/AsyncFifoMutex.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/async/detail/ParkedWaiter.hpp"

namespace nimbra {

namespace {
// A queued caller is settled with a value once the lock is its own, or with
// the busy error.
using Waiter = std::shared_ptr<detail::Waiting<void>>;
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
    static void enqueue(const std::shared_ptr<State>& state, Waiter waiter) {
        std::weak_ptr<State> weakState = state;
        std::weak_ptr<detail::Waiting<void>> weakWaiter = waiter;
        waiter->onAbandon([weakState, weakWaiter] {
            auto s = weakState.lock();
            auto w = weakWaiter.lock();
            if (s && w) s->forget(w);
        });
        std::lock_guard lock(state->mutex);
        if (!state->locked) {
            state->locked = true;
            // Settling only posts; if the wait has just been cancelled, the
            // lock goes on at once.
            if (!waiter->settle(detail::valueOutcome<void>({}))) state->handOffLocked();
        } else if (state->waiters.size() >= state->maxWaiters) {
            waiter->settle(detail::failureOutcome<void>(std::make_exception_ptr(FifoMutexBusyError())));
        } else {
            state->waiters.push_back(std::move(waiter));
        }
    }

    // A cancelled caller leaves the queue.
    void forget(const Waiter& gone) {
        Waiter removed; // destroyed after the lock
        std::lock_guard lock(mutex);
        auto it = std::find(waiters.begin(), waiters.end(), gone);
        if (it == waiters.end()) return;
        removed = std::move(*it);
        waiters.erase(it);
    }

    // With the lock taken and released by its holder: hands it to the first
    // waiter that still waits, or frees it. Hand-off keeps the lock taken, so
    // a newcomer cannot slip in before that waiter resumes.
    void handOffLocked() {
        while (!waiters.empty()) {
            Waiter next = std::move(waiters.front());
            waiters.pop_front();
            if (next->settle(detail::valueOutcome<void>({}))) return;
        }
        locked = false;
    }

    void unlock() {
        std::lock_guard lock(mutex);
        handOffLocked();
    }
};

AsyncFifoMutex::AsyncFifoMutex(std::size_t maxWaiters) : state_(std::make_shared<State>(maxWaiters)) {}

AsyncFifoMutex::~AsyncFifoMutex() = default;

boost::asio::awaitable<AsyncFifoMutex::Guard> AsyncFifoMutex::lock() { return lockOn(state_, std::nullopt); }

boost::asio::awaitable<AsyncFifoMutex::Guard> AsyncFifoMutex::lock(CancellationToken token) {
    return lockOn(state_, std::move(token));
}

boost::asio::awaitable<AsyncFifoMutex::Guard> AsyncFifoMutex::lockOn(std::shared_ptr<State> state,
                                                                    std::optional<CancellationToken> token) {
    if (token) token->throwIfCancelled();
    if (state->tryTakeOrCheckRoom()) co_return Guard(state);
    auto park = [state](Waiter waiter) { State::enqueue(state, std::move(waiter)); };
    co_await detail::awaitSettled<void>(std::move(park), std::move(token));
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
