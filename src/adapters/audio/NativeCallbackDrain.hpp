#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "foundation/Locked.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra {

// Admits native callbacks (sound-server callbacks, the 5 ms drain timer) one
// by one, and lets shutdown close admission and wait until every admitted
// callback has left. A drain never reopens.
//
//     if (!drain.enter()) return;      // in the callback
//     ... work ...
//     drain.leave();
//
//     drain.closeAdmission();          // in teardown
//     co_await drain.waitUntilDrained();
//
// Thread-safety: every member may be called from any thread; the lock is held
// only for the counter update. One task at a time may wait.
class NativeCallbackDrain {
public:
    NativeCallbackDrain() = default;
    NativeCallbackDrain(const NativeCallbackDrain&) = delete;
    NativeCallbackDrain& operator=(const NativeCallbackDrain&) = delete;

    // True when the callback may run; it must then call `leave()` once.
    bool enter();
    void leave();
    // Harmless to call again.
    void closeAdmission();
    // Only after `closeAdmission()`.
    boost::asio::awaitable<void> waitUntilDrained();

    bool isClosed() const;
    std::int64_t activeCount() const;

private:
    struct State {
        bool closed = false;
        std::int64_t active = 0;
        std::optional<OneShot<void>> waiter;
    };
    Locked<State> state_;
};

} // namespace nimbra
