#pragma once

// The one shared object of live recaps: it keeps the recap entries of every
// meeting, builds the recap message for a user's request, and keeps
// background recap work out of the way of the user's own assistant
// requests. The store counts the user's requests in flight, starts a
// hold-off after each of them and after every Assist press, lets at most one
// recap (or merge) request run at a time, and lets a user's request wait a
// short while for a running recap to finish.
//
//     auto store = MeetingRecapStore::make(2s, 15s, clock);
//     store->realRequestBegan(clock.continuousTime());         // the coordinator, per request
//     auto recap = store->message(context);                    // its recap message, if any
//     auto waited = co_await store->waitForRecapIdle();        // at most 2 s
//     store->realRequestEnded(clock.continuousTime());
//     if (store->beginRecap(clock.continuousTime())) { …; store->record(entry, sessionID); store->endRecap(); }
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
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "application/notes/MeetingRecap.hpp"
#include "domain/AssistantContext.hpp"
#include "domain/Identity.hpp"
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

    // The meeting's entries by first block; empty when it has none.
    MeetingRecap::Entries entries(SessionID session) const;
    // Stores the entry under its first block, unless a block it covers is
    // already covered by an entry of the meeting: then nothing changes.
    void record(const MeetingRecap::Entry& entry, SessionID session);
    // Swaps a merged group for its merged entry. False, and nothing changed,
    // when the group no longer matches what the store holds (a merge that
    // finished after its inputs changed) or the merged entry does not span
    // exactly the group's blocks.
    bool replace(const std::vector<MeetingRecap::Entry>& group, const MeetingRecap::Entry& merged, SessionID session);
    // Forgets one meeting's entries, or every meeting's.
    void drop(SessionID session);
    void removeAll();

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

    // The recap message for a request's frozen context: the recaps of the
    // blocks it dropped, within `MeetingRecap::maximumMessageBytes`. None for
    // a conversation, an action other than a typed question, a context not
    // cut by whole blocks, or without recaps of its first dropped blocks.
    std::optional<std::string> message(const AssistantContextSnapshot& context) const;

    MeetingRecapStore(Duration maximumRecapWait, Duration holdOff, const Clock& clock);

private:
    struct Waiter {
        OneShot<> shot;
        CancellationToken timer;
    };
    struct State {
        std::unordered_map<SessionID, MeetingRecap::Entries> entries;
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
    Locked<State> state_; // the one lock of every stored field
};

} // namespace nimbra
