#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/Error.hpp"

namespace nimbra {

class CancellationRegistration;

namespace detail {
struct CancellationState;
}

// A request to stop some work, shared by everyone who holds a copy. Work that
// may be cancelled takes a token as an explicit parameter, checks it after
// every suspension (`throwIfCancelled()`), and may register a handler that
// wakes it up while it is parked (`onCancel`).
//
//     CancellationToken token;
//     Task<Summary> task = spawnTask(strand, token, summarise);
//     ...
//     token.cancel();                      // from any thread
//
// Copies share one state: cancelling any copy cancels them all. A
// default-constructed token is a fresh, uncancelled one.
//
// Handlers run exactly once: on the thread that calls the first `cancel()`,
// or at once on the registering thread if the token is already cancelled.
// They never run while an internal lock is held, so a handler may register,
// remove or cancel freely; a handler must not throw.
//
// A child token (`child()`) is cancelled with its parent. The link lives as
// long as the child: a child keeps every ancestor it descends from alive, so
// `root.child().child()` or a helper that hands out `local.child()` still
// hears the root's cancel. Dropping a token never waits, not even while
// another thread's `cancel()` is running the token's handlers.
//
// Thread-safety: every member may be called from any thread.
class CancellationToken {
public:
    CancellationToken();

    // Requests cancellation and runs every registered handler. Only the first
    // call does anything; later calls return at once.
    void cancel() const noexcept;

    bool isCancelled() const noexcept;

    // Throws `CancellationError` when cancellation has been requested.
    void throwIfCancelled() const;

    // Registers `handler` to run when the token is cancelled. If it already is,
    // the handler runs before this returns. The handler stays registered while
    // the returned registration lives; see `CancellationRegistration`.
    [[nodiscard]] CancellationRegistration onCancel(std::function<void()> handler) const;

    // A new token that is cancelled when this one is (and may also be
    // cancelled on its own, without touching this one).
    CancellationToken child() const;

    // Copies of one token compare equal.
    friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept;

private:
    explicit CancellationToken(std::shared_ptr<detail::CancellationState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::CancellationState> state_;
};

// The life of one `onCancel` handler. Destroying it or calling `remove()`
// unregisters the handler: once that returns, the handler either has finished
// or will never run. If the handler is running on another thread at that
// moment, removal WAITS for it, so never remove a registration while holding a
// lock that the handler takes. (Tokens themselves never wait when dropped.)
//
// Thread-safety: one registration is used by one thread at a time.
class [[nodiscard]] CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(CancellationRegistration&& other) noexcept;
    CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
    CancellationRegistration(const CancellationRegistration&) = delete;
    CancellationRegistration& operator=(const CancellationRegistration&) = delete;
    ~CancellationRegistration();

    void remove() noexcept;
    bool isActive() const noexcept { return state_ != nullptr; }

private:
    friend class CancellationToken;
    CancellationRegistration(std::shared_ptr<detail::CancellationState> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}

    std::shared_ptr<detail::CancellationState> state_;
    std::uint64_t id_ = 0;
};

// What a cancelled wait or task reports. Components translate it into their
// own cancellation error at their boundary.
class CancellationError : public Error {
public:
    std::string description() const override;
    bool operator==(const CancellationError&) const { return true; }
};

} // namespace nimbra
