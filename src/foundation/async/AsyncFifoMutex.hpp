#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "foundation/Error.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

// An asynchronous lock held across suspensions, handed from holder to waiter
// in strict arrival order.
//
//     AsyncFifoMutex mutation(32);
//     auto guard = co_await mutation.lock();    // throws FifoMutexBusyError when 32 already wait
//     co_await store.save(meeting);             // still held
//     // guard's destructor (or guard.unlock()) hands the lock to the next waiter
//
// - A free lock is taken at once, without suspending: nothing else runs on
//   the caller's executor between the call and holding the lock.
// - Otherwise the caller queues at the end and is resumed, by a post to its own
//   executor, already holding the lock. Unlocking never lets a newcomer jump
//   the queue.
// - With `maxWaiters` callers already queued, `lock()` fails at once with
//   `FifoMutexBusyError`.
// - A queued caller leaves the queue, with `CancellationError`, when the token
//   given to `lock(token)` is cancelled or the await is cancelled the Asio way
//   (`mutation.lock() || sleepFor(...)`). A plain `lock()` has no token: a
//   cancelled caller keeps its place and sees the cancellation at its own
//   next check, after it holds the lock.
// - Not re-entrant: a holder that locks again waits for itself forever.
//
// Thread-safety: every member may be called from any thread. The mutex may be
// destroyed while guards, and awaitables made by `lock()` but not yet
// started, still live: they keep its state alive.
class AsyncFifoMutex {
public:
    class Guard;

    explicit AsyncFifoMutex(std::size_t maxWaiters);
    ~AsyncFifoMutex();

    AsyncFifoMutex(const AsyncFifoMutex&) = delete;
    AsyncFifoMutex& operator=(const AsyncFifoMutex&) = delete;

    [[nodiscard]] boost::asio::awaitable<Guard> lock();
    [[nodiscard]] boost::asio::awaitable<Guard> lock(CancellationToken token);

    bool isLocked() const;
    std::size_t waiterCount() const;

private:
    struct State;
    static boost::asio::awaitable<Guard> lockOn(std::shared_ptr<State> state, std::optional<CancellationToken> token);
    std::shared_ptr<State> state_;
};

// Proof of holding an AsyncFifoMutex. Move-only; destroying it unlocks.
//
// Thread-safety: one guard is used by one thread at a time.
class [[nodiscard]] AsyncFifoMutex::Guard {
public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    // Releases the lock now (at most once); the next waiter, if any, gets it.
    void unlock();
    bool ownsLock() const noexcept { return state_ != nullptr; }

private:
    friend class AsyncFifoMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// `lock()` found the waiting list full.
class FifoMutexBusyError : public Error {
public:
    std::string description() const override;
    bool operator==(const FifoMutexBusyError&) const { return true; }
};

} // namespace nimbra
