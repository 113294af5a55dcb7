/*
 * Counts the callbacks now running and wakes one waiting task when the count reaches zero after
 * closing. Teardown must close admission before it waits, since only then can the count no longer
 * rise. Whichever call finds the drain both closed and empty takes the waiter out under the lock,
 * so it is resumed once, and resumes it after the lock is released.
 */
#include "adapters/audio/NativeCallbackDrain.hpp"

#include <cassert>
#include <limits>

namespace nimbra {

bool NativeCallbackDrain::enter() {
    return state_.withLock([](State& s) {
        if (s.closed || s.active == std::numeric_limits<std::int64_t>::max()) return false;
        ++s.active;
        return true;
    });
}

void NativeCallbackDrain::leave() {
    std::optional<OneShot<void>> waiter = state_.withLock([](State& s) -> std::optional<OneShot<void>> {
        assert(s.active > 0 && "leave without enter");
        if (s.active > 0) --s.active;
        // Reaching zero while still open is ordinary idling and wakes nobody.
        if (s.active == 0 && s.closed) return std::exchange(s.waiter, std::nullopt);
        return std::nullopt;
    });
    if (waiter) waiter->resume();
}

void NativeCallbackDrain::closeAdmission() {
    std::optional<OneShot<void>> waiter = state_.withLock([](State& s) -> std::optional<OneShot<void>> {
        s.closed = true;
        if (s.active == 0) return std::exchange(s.waiter, std::nullopt);
        return std::nullopt;
    });
    if (waiter) waiter->resume();
}

boost::asio::awaitable<void> NativeCallbackDrain::waitUntilDrained() {
    std::optional<OneShot<void>> shot = state_.withLock([](State& s) -> std::optional<OneShot<void>> {
        assert(s.closed && "waitUntilDrained before closeAdmission");
        assert(!s.waiter && "a second drain waiter");
        // Tested under the same lock that stores the waiter, so the last `leave` cannot slip in
        // between and leave the task waiting forever.
        if (s.active == 0) return std::nullopt;
        s.waiter.emplace();
        return s.waiter;
    });
    if (shot) co_await shot->wait();
}

bool NativeCallbackDrain::isClosed() const {
    return state_.withLock([](const State& s) { return s.closed; });
}

std::int64_t NativeCallbackDrain::activeCount() const {
    return state_.withLock([](const State& s) { return s.active; });
}

} // namespace nimbra
