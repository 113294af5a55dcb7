/*
 * Keeps recap entries per meeting and arbitrates between user requests and background recaps, with
 * all mutable state behind one lock. User requests raise and lower a counter and stamp the last
 * activity; beginRecap reads both before it claims the single slot, and endRecap frees the slot
 * and wakes the coroutines parked in waitForRecapIdle. A successful beginRecap therefore has to be
 * paired with endRecap, or later claims keep being refused. Handlers, displaced entries and
 * waiters are taken out under the lock but run, destroyed or resumed after it.
 */
#include "application/notes/MeetingRecapStore.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "foundation/async/Timer.hpp"

namespace nimbra {

std::shared_ptr<MeetingRecapStore> MeetingRecapStore::make(Duration maximumRecapWait, Duration holdOff,
                                                           const Clock& clock) {
    // The store has to be owned by a shared_ptr: waitForRecapIdle calls weak_from_this, which
    // yields an empty pointer for an object built any other way, and its time limit would then
    // never wake the waiter.
    return std::make_shared<MeetingRecapStore>(maximumRecapWait, holdOff, clock);
}

// The clock is kept by reference, so it must outlive the store and also any time limit still
// sleeping on it.
MeetingRecapStore::MeetingRecapStore(Duration maximumRecapWait, Duration holdOff, const Clock& clock)
    : maximumRecapWait_(maximumRecapWait), holdOff_(holdOff), clock_(clock) {}

MeetingRecap::Entries MeetingRecapStore::entries(SessionID session) const {
    return state_.withLock([&](const State& state) {
        const auto found = state.entries.find(session);
        // Returns a copy, so the caller can go on reading it without the lock while other threads
        // record or merge.
        return found == state.entries.end() ? MeetingRecap::Entries{} : found->second;
    });
}

void MeetingRecapStore::record(const MeetingRecap::Entry& entry, SessionID session) {
    state_.withLock([&](State& state) {
        MeetingRecap::Entries& meeting = state.entries[session];
        // A block is recapped once: a late or repeated recap of a covered
        // block (or of a range reaching into one) leaves the stored ones.
        const bool overlaps = std::any_of(meeting.begin(), meeting.end(),
                                          [&](const auto& stored) { return stored.second.overlaps(entry); });
        if (!overlaps) meeting.emplace(entry.firstBlock, entry);
    });
}

bool MeetingRecapStore::replace(const std::vector<MeetingRecap::Entry>& group, const MeetingRecap::Entry& merged,
                                SessionID session) {
    return state_.withLock([&](State& state) {
        const auto found = state.entries.find(session);
        // Rejecting an empty group here is what makes front() and back() valid further down.
        if (found == state.entries.end() || found->second.empty() || group.empty()) return false;
        MeetingRecap::Entries& meeting = found->second;
        // The group must still be exactly what the store holds.
        for (const MeetingRecap::Entry& entry : group) {
            // Every check runs before the first erase, so a refusal halfway through the group
            // leaves the meeting untouched.
            const auto stored = meeting.find(entry.firstBlock);
            if (stored == meeting.end() || !(stored->second == entry)) return false;
        }
        // The merged entry spans exactly the group's blocks.
        if (merged.firstBlock != group.front().firstBlock || merged.lastBlock != group.back().lastBlock) return false;
        // The group is replaced by the merged entry.
        for (const MeetingRecap::Entry& entry : group) meeting.erase(entry.firstBlock);
        // With a group of blocks 0–3 and 4–7, keys 0 and 4 are gone by now and the merged entry
        // 0–7 goes in under key 0.
        meeting.insert_or_assign(merged.firstBlock, merged);
        return true;
    });
}

void MeetingRecapStore::drop(SessionID session) {
    // Declared outside the lock so that the entries are freed only after it is released.
    MeetingRecap::Entries forgotten;
    state_.withLock([&](State& state) {
        const auto found = state.entries.find(session);
        if (found == state.entries.end()) return;
        forgotten = std::move(found->second);
        state.entries.erase(found);
    });
}

void MeetingRecapStore::removeAll() {
    std::unordered_map<SessionID, MeetingRecap::Entries> forgotten;
    state_.withLock([&](State& state) { forgotten.swap(state.entries); });
}

void MeetingRecapStore::setHandlers(Handler realRequestBegan, Handler realRequestsIdle) {
    Handler oldBegan;
    Handler oldIdle;
    state_.withLock([&](State& state) {
        oldBegan = std::exchange(state.onRealRequestBegan, std::move(realRequestBegan));
        oldIdle = std::exchange(state.onRealRequestsIdle, std::move(realRequestsIdle));
    });
    // The replaced handlers (and what they captured) go after the lock.
}

bool MeetingRecapStore::realRequestActive() const {
    return state_.withLock([](const State& state) { return state.activeRealRequests > 0; });
}

bool MeetingRecapStore::isRecapInFlight() const {
    return state_.withLock([](const State& state) { return state.recapInFlight; });
}

void MeetingRecapStore::realRequestBegan(ContinuousInstant now) {
    // The handler is copied out under the lock, so a call already under way can still run the old
    // handler just after setHandlers has replaced it.
    Handler handler = state_.withLock([&](State& state) {
        ++state.activeRealRequests;
        state.lastRealActivity = now;
        return state.onRealRequestBegan;
    });
    if (handler) handler();
}

void MeetingRecapStore::realRequestEnded(ContinuousInstant now) {
    Handler handler = state_.withLock([&](State& state) -> Handler {
        // Two overlapping requests go 2 to 1, which returns an empty handler, then 1 to 0, which
        // returns the idle one. An unmatched end stays at 0 and still reports idle.
        if (state.activeRealRequests > 0) --state.activeRealRequests;
        state.lastRealActivity = now;
        return state.activeRealRequests == 0 ? state.onRealRequestsIdle : Handler{};
    });
    if (handler) handler();
}

void MeetingRecapStore::noteAssistPress(ContinuousInstant now) {
    state_.withLock([&](State& state) { state.lastRealActivity = now; });
}

MeetingRecapStore::Duration MeetingRecapStore::holdOffLeft(const State& state, Duration holdOff,
                                                           ContinuousInstant now) {
    if (!state.lastRealActivity) return Duration::zero();
    // With a hold-off of 15 s and activity at 100 s, a call at 110 s gives 5 s and one at 120 s
    // gives -5 s.
    return holdOff - (now - *state.lastRealActivity);
}

std::optional<MeetingRecapStore::Duration> MeetingRecapStore::holdOffRemaining(ContinuousInstant now) const {
    return state_.withLock([&](const State& state) -> std::optional<Duration> {
        // The countdown restarts when the request ends, so no less than the whole hold-off can
        // still lie ahead.
        if (state.activeRealRequests > 0) return holdOff_;
        if (!state.lastRealActivity) return std::nullopt;
        const Duration left = holdOffLeft(state, holdOff_, now);
        if (left <= Duration::zero()) return std::nullopt;
        return left;
    });
}

bool MeetingRecapStore::beginRecap(ContinuousInstant now) {
    // Checking and claiming share one lock, so two callers cannot both get the slot.
    return state_.withLock([&](State& state) {
        if (state.activeRealRequests > 0) return false;
        if (holdOffLeft(state, holdOff_, now) > Duration::zero()) return false;
        if (state.recapInFlight) return false;
        state.recapInFlight = true;
        return true;
    });
}

void MeetingRecapStore::endRecap() {
    std::unordered_map<UUID, Waiter> woken;
    state_.withLock([&](State& state) {
        state.recapInFlight = false;
        // Clearing the flag and taking the waiters is one step: a coroutine either parked before
        // it and is woken here, or sees the flag cleared and does not park.
        woken.swap(state.waiters);
    });
    for (auto& [id, waiter] : woken) {
        waiter.timer.cancel(); // its time limit has nothing left to do
        waiter.shot.resume();
    }
}

// The coroutine reads members after it resumes, so the caller must keep the store alive until it
// completes.
boost::asio::awaitable<MeetingRecapStore::Duration> MeetingRecapStore::waitForRecapIdle() {
    const ContinuousInstant start = clock_.continuousTime();
    const UUID id = UUID::random();
    Waiter waiter;
    const bool parked = state_.withLock([&](State& state) {
        if (!state.recapInFlight) return false;
        // The map gets a copy while the coroutine waits on its own, so this relies on copies of a
        // Waiter sharing their signal and cancellation state.
        state.waiters.emplace(id, waiter);
        return true;
    });
    if (parked) {
        // The time limit holds the store weakly: a dropped store is not kept
        // alive by a waiter's timer. Whichever of the timer and endRecap
        // takes the waiter out resumes it; the other finds nothing.
        std::weak_ptr<MeetingRecapStore> weak = weak_from_this();
        auto limit = [weak, id, timer = waiter.timer, wait = maximumRecapWait_,
                      clock = &clock_]() -> boost::asio::awaitable<void> {
            try {
                co_await sleepFor(*clock, wait, timer, TimeBase::continuous);
            } catch (const CancellationError&) {
                co_return;
            }
            auto store = weak.lock();
            if (!store) co_return;
            // Removal under the lock decides the race with endRecap; the resume follows outside
            // it.
            std::optional<Waiter> expired = store->state_.withLock([&](State& state) -> std::optional<Waiter> {
                auto found = state.waiters.find(id);
                if (found == state.waiters.end()) return std::nullopt;
                Waiter taken = std::move(found->second);
                state.waiters.erase(found);
                return taken;
            });
            if (expired) expired->shot.resume();
        };
        const auto executor = co_await boost::asio::this_coro::executor;
        // The lambda itself is handed over, not the result of calling it, because its captures
        // live in the lambda object and must last through the sleep.
        boost::asio::co_spawn(executor, std::move(limit), boost::asio::detached);
        // endRecap may already have fired between parking and this line, so the wait depends on
        // the one-shot remembering an earlier resume.
        co_await waiter.shot.wait();
    }
    // The result does not tell a finished recap from an expired limit; after the latter the slot
    // may still be taken.
    co_return clock_.continuousTime() - start;
}

std::optional<std::string> MeetingRecapStore::message(const AssistantContextSnapshot& context) const {
    // Only a meeting's context has recaps.
    const AssistantMeetingContext* meeting = context.meeting();
    if (!meeting) return std::nullopt;
    // Only a context cut by whole blocks gets recaps of them.
    const std::optional<std::int64_t> dropped = MeetingRecap::droppedBlockCount(context);
    if (!dropped) return std::nullopt;
    // The entries are read under the lock; selecting and encoding happen
    // outside it.
    const MeetingRecap::Selection selection = MeetingRecap::select(entries(meeting->sessionID), *dropped);
    std::optional<MeetingRecap::Message> built =
        MeetingRecap::message(selection, static_cast<std::int64_t>(MeetingRecap::maximumMessageBytes));
    if (!built) return std::nullopt;
    return std::move(built->text);
}

} // namespace nimbra
