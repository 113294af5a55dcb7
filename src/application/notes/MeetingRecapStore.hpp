#pragma once

// Keeps background recap work out of the way of the user's own assistant
// requests. The store counts the user's requests in flight, starts a
// hold-off after each of them and after every Assist press, lets at most one
// recap (or merge) request run at a time, and lets a user's request wait a
// short while for a running recap to finish.
//
//     MeetingRecapStore store(2s, 15s, clock);
//     store.realRequestBegan(clock.continuousTime());          // the coordinator
//     auto waited = co_await store.waitForRecapIdle();         // at most 2 s
//     store.realRequestEnded(clock.continuousTime());
//     if (store.beginRecap(clock.continuousTime())) { …; store.endRecap(); }   // the recap worker
//
// Instants are the caller's continuous-clock readings; the wait's time limit
// runs on the store's clock, so a test drives it with a ManualClock.
//
// Thread-safety: every member may be called from any thread. All state sits
// behind one mutex, held only for a short step and never across a
// suspension; handlers and waiters are called after it is released, on the
// caller's thread (a timed-out waiter: its timer), so a handler may call the
// store again.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "domain/AssistantContext.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Locked.hpp"
#include "foundation/UUID.hpp"
#include "foundation/async/CancellationToken.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra {

class MeetingRecapStore : public std::enable_shared_from_this<MeetingRecapStore> {
public:
    using Duration = std::chrono::nanoseconds;
    using Handler = std::function<void()>;

    static std::shared_ptr<MeetingRecapStore> make(Duration maximumRecapWait, Duration holdOff,
                                                   const Clock& clock = SystemClock::shared());

    MeetingRecapStore(const MeetingRecapStore&) = delete;
    MeetingRecapStore& operator=(const MeetingRecapStore&) = delete;

    Duration maximumRecapWait() const noexcept { return maximumRecapWait_; }
    Duration holdOff() const noexcept { return holdOff_; }

    // Replaces both handlers; either may be empty.
    void setHandlers(Handler realRequestBegan, Handler realRequestsIdle);

    bool realRequestActive() const;
    bool isRecapInFlight() const;

    // One more user request in flight; restarts the hold-off; then the
    // "began" handler.
    void realRequestBegan(ContinuousInstant now);
    // One fewer (never below zero); restarts the hold-off; with none left,
    // the "idle" handler.
    void realRequestEnded(ContinuousInstant now);
    // The user pressed Assist: restarts the hold-off.
    void noteAssistPress(ContinuousInstant now);

    // The whole hold-off while a request is in flight; none without activity
    // or once it has run out; otherwise what is left of it.
    std::optional<Duration> holdOffRemaining(ContinuousInstant now) const;
    // Claims the one background slot: refused while a user request is in
    // flight, during the hold-off (over at exactly zero) or while the slot is
    // taken.
    bool beginRecap(ContinuousInstant now);
    // Frees the slot and wakes every waiter.
    void endRecap();
    // Returns once no recap holds the slot, or after `maximumRecapWait`;
    // gives the time spent waiting.
    boost::asio::awaitable<Duration> waitForRecapIdle();

    // The recap message for a request's frozen context. None while the store
    // keeps no recap entries.
    std::optional<std::string> message(const AssistantContextSnapshot& context) const;

    MeetingRecapStore(Duration maximumRecapWait, Duration holdOff, const Clock& clock);

private:
    struct Waiter {
        OneShot<> shot;
        CancellationToken timer;
    };
    struct State {
        std::int64_t activeRealRequests = 0;
        bool recapInFlight = false;
        std::optional<ContinuousInstant> lastRealActivity;
        std::unordered_map<UUID, Waiter> waiters;
        Handler onRealRequestBegan;
        Handler onRealRequestsIdle;
    };

    // Time left of the hold-off after `now`; zero or less means over.
    static Duration holdOffLeft(const State& state, Duration holdOff, ContinuousInstant now);

    const Duration maximumRecapWait_;
    const Duration holdOff_;
    const Clock& clock_;
    Locked<State> state_;
};

} // namespace nimbra
