#pragma once

#include <mutex>
#include <utility>

namespace nimbra {

// One state value behind one mutex. All access goes through `withLock`, so the
// state can never be touched without the lock held.
//
//     Locked<std::vector<int>> queue;
//     queue.withLock([](auto& q) { q.push_back(1); });
//
// Thread-safety: every member may be called from any thread. Never resume a
// waiter, finish a stream or call out of the component inside `withLock`: take
// what must be resumed out of the state and act on it after the lock is gone.
template <class State>
class Locked {
public:
    Locked() = default;
    explicit Locked(State initial) : state_(std::move(initial)) {}

    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    template <class F>
    decltype(auto) withLock(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(state_);
    }

    template <class F>
    decltype(auto) withLock(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(std::as_const(state_));
    }

    // A copy of the state taken under the lock.
    State snapshot() const {
        std::lock_guard lock(mutex_);
        return state_;
    }

private:
    mutable std::mutex mutex_;
    State state_; // guarded by mutex_
};

} // namespace nimbra
