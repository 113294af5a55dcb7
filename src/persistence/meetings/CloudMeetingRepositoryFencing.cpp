// Writer-fenced admission of request documents: a request is admitted under
// the meeting revision this store observed, together with the meeting write
// IDs the workspace may accept instead (the observed write's, the write in
// flight when it supports the request, and IDs reserved for this writer's
// next meeting writes). A meeting write that would drop what the request
// cites waits until the admission ends.

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "application/context/AssistantRecordPolicy.hpp"
#include "persistence/meetings/CloudMeetingRepository.hpp"
#include "persistence/meetings/CloudMeetingRepositoryState.hpp"
#include "persistence/meetings/MeetingDocuments.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra {

namespace asio = boost::asio;
using Code = CloudWorkspaceError::Code;

namespace {

// The policy reports a mismatch by throwing, so its result is discarded and any standard exception
// means the meeting does not support the record.
bool supports(const AssistantRequestRecord& record, const MeetingSnapshot& meeting) {
    try {
        (void)AssistantRecordPolicy::validatedData(record, meeting);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

// Judges serialized meeting data, either that of a held write or that of a version about to be
// written. Data that yields no meeting counts as not supporting the record.
bool CloudMeetingRepository::recordSupportedBy(const AssistantRequestRecord& record,
                                               const std::string& meetingData) const {
    std::optional<MeetingSnapshot> meeting = MeetingDocuments::meetingInData(meetingData);
    return meeting && supports(record, *meeting);
}

// Each pass either returns or waits for the meeting write in flight and starts over. An empty
// result means that no fenced admission is possible in the present state and is no error;
// exceptions come from cancellation or a scope that no longer holds.
asio::awaitable<std::optional<CloudMeetingFencePlan>> CloudMeetingRepository::writerFencedAdmissionPlan(
    AssistantRequestRecord record, SessionID parentID, CloudWorkspaceScope scope, CancellationToken cancellation) {
    auto self = shared_from_this();
    State& s = *state_;
    if (!switches_.testingWriterFencedAdmission) co_return std::nullopt;
    const std::string key = MeetingDocuments::meetingKey(parentID);
    // Set once for all passes, so repeated waits share one budget instead of each starting a new
    // one.
    const ContinuousInstant deadline = now() + admissionBudget;

    for (int pass = 0; pass < admissionPasses; ++pass) {
        // Everything is evaluated again from the observation after each wait.
        if (!s.testingAdmissionParent) co_return std::nullopt;
        // Copied, so that the plan owns its observation and a later reset of the state cannot
        // touch it.
        const CloudWorkspaceDocument observation = *s.testingAdmissionParent;
        if (observation.id != MeetingDocuments::meetingDocumentID(parentID)) co_return std::nullopt;
        // The fence relies on write IDs this writer reserves for its own meeting writes, so it
        // requires the meeting's lease to be held by the same writer.
        if (observation.leaseOwner != scope.writerID) co_return std::nullopt;
        std::optional<MeetingSnapshot> observed;
        try {
            observed = MeetingDocuments::decodedMeeting(observation, parentID);
        } catch (const std::exception&) {
            co_return std::nullopt;
        }
        const SessionState state = observed->session.state;
        if (state != SessionState::recording && state != SessionState::paused) co_return std::nullopt;
        // There is one admission slot for each meeting. Registering a second admission would
        // replace the first together with its waiters, so an occupied slot is ruled out here.
        if (s.pendingDeletes.contains(key) || s.fencedAdmissions.contains(key)) co_return std::nullopt;
        // The observation must be the version the store last recorded: with a baseline of 8 and an
        // observation at 7, no plan is made.
        if (auto baseline = s.baselines.find(key);
            baseline == s.baselines.end() || baseline->second != observation.revision) {
            co_return std::nullopt;
        }

        if (supports(record, *observed)) {
            auto ids = writerFenceWriteIDs(key, observation, record);
            if (!ids) co_return std::nullopt;
            CloudMeetingFencePlan plan{observation, std::move(*ids)};
            co_return plan;
        }

        // The record cites what only the meeting write in flight holds: wait
        // for that write, within the budget.
        auto held = s.pending.find(key);
        // A held write whose key is not busy is not being sent at the moment, so there is no
        // running write to wait for.
        if (held == s.pending.end() || !s.busyKeys.contains(key)) co_return std::nullopt;
        // The write must build directly on the observation. With an observation at 7, a write
        // expecting 7 is worth waiting for and one expecting 6 is not.
        if (held->second.expected != observation.revision) co_return std::nullopt;
        if (!recordSupportedBy(record, held->second.data)) co_return std::nullopt;
        if (now() >= deadline) co_return std::nullopt;

        // The wait returns alike for a finished write and a passed deadline, so the next pass has
        // to find out which. Iterators such as held may be invalid afterwards and must not be
        // reused.
        co_await waitForParentWrite(key, deadline);
        // The wait does not take this token, so a cancellation that came in meanwhile is noticed
        // only here.
        cancellation.throwIfCancelled();
        co_await check(scope);
    }
    co_return std::nullopt;
}

// Lists the observed write's ID first, then that of a held write, then reserved ones up to the
// limit. If the limit were 4, with one observed, one held and one already reserved, a single new
// ID would be drawn.
std::optional<std::vector<UUID>> CloudMeetingRepository::writerFenceWriteIDs(const std::string& parentKey,
                                                                           const CloudWorkspaceDocument& observation,
                                                                           const AssistantRequestRecord& record) {
    State& s = *state_;
    if (auto baseline = s.baselines.find(parentKey);
        baseline == s.baselines.end() || baseline->second != observation.revision) {
        return std::nullopt;
    }
    std::vector<UUID> ids{observation.writeID};
    if (auto held = s.pending.find(parentKey); held != s.pending.end()) {
        const CloudMeetingPendingWrite& intent = held->second;
        // A held write may land before the request does, so it has to follow the observed revision
        // and still support the record; otherwise no list is given.
        if (intent.expected != observation.revision || intent.admissionParentRevision ||
            !recordSupportedBy(record, intent.data)) {
            return std::nullopt;
        }
        ids.push_back(intent.writeID);
    }
    // A reference into the state, so IDs added here stay reserved for the meeting's later writes
    // after this method returns.
    std::vector<UUID>& reserved = s.reservedParentWriteIDs[parentKey];
    while (ids.size() + reserved.size() < maximumParentWriteIDs) reserved.push_back(UUID::random());
    ids.insert(ids.end(), reserved.begin(), reserved.end());
    // Cuts from the end, so the observed and held IDs survive. With a limit of 4, two such IDs and
    // three reserved ones, the last reserved ID is left out.
    if (ids.size() > maximumParentWriteIDs) ids.resize(maximumParentWriteIDs);
    return ids;
}

// The returned token identifies this one admission and must be handed to finishFencedAdmission. An
// existing admission under the key would be overwritten, so the slot must be free.
UUID CloudMeetingRepository::registerFencedAdmission(const std::string& parentKey, AssistantRequestRecord record,
                                                     std::vector<UUID> writeIDs) {
    UUID token = UUID::random();
    state_->fencedAdmissions.insert_or_assign(
        parentKey, State::FencedAdmission{token, std::move(record), std::move(writeIDs), {}});
    return token;
}

void CloudMeetingRepository::finishFencedAdmission(const std::string& parentKey, UUID token) {
    State& s = *state_;
    auto found = s.fencedAdmissions.find(parentKey);
    // A late call with an old token must not end a newer admission under the same key.
    if (found == s.fencedAdmissions.end() || found->second.token != token) return;
    State::FencedAdmission admission = std::move(found->second);
    s.fencedAdmissions.erase(found);
    // The IDs reserved for this admission that no meeting write took are dropped.
    if (auto reserved = s.reservedParentWriteIDs.find(parentKey); reserved != s.reservedParentWriteIDs.end()) {
        std::erase_if(reserved->second, [&](const UUID& id) {
            return std::find(admission.writeIDs.begin(), admission.writeIDs.end(), id) != admission.writeIDs.end();
        });
    }
    // Woken last, when the admission is gone and its reserved IDs are dropped, so a waiter that
    // looks again finds the final state.
    for (auto& waiter : admission.waiters) waiter.resume();
}

// A caller that took no hold may pass an empty token, and a token that does not match leaves the
// present hold alone.
void CloudMeetingRepository::releaseParentAdmission(const std::string& parentKey, std::optional<UUID> token) {
    if (!token) return;
    State& s = *state_;
    auto found = s.parentAdmissionHolds.find(parentKey);
    if (found == s.parentAdmissionHolds.end() || found->second.token != *token) return;
    auto waiters = std::move(found->second.waiters);
    s.parentAdmissionHolds.erase(found);
    for (auto& waiter : waiters) waiter.resume();
}

// Ends at the first of two events: resumeParentWriteWaiters for this meeting, or the deadline. It
// does not say which, so callers must evaluate the state again.
asio::awaitable<void> CloudMeetingRepository::waitForParentWrite(std::string parentKey, ContinuousInstant deadline) {
    auto self = shared_from_this();
    // Lets the timer wake this waiter alone while others on the same meeting keep waiting.
    const UUID waiterID = UUID::random();
    OneShot<void> waiter;
    state_->parentWriteWaiters[parentKey].emplace(waiterID, waiter);

    // The timer holds the store weakly and hops back onto it to wake the
    // waiter at the deadline, or at once when cancelled.
    CancellationToken timerCancellation;
    std::weak_ptr<CloudMeetingRepository> weak = self;
    auto sleep = sleep_;
    auto timer = [weak, sleep, parentKey, waiterID, deadline, timerCancellation]() -> asio::awaitable<void> {
        try {
            // A sleep that fails or is cancelled still goes on to the wake-up below, which does
            // nothing if the waiter has already left the table.
            co_await sleep(deadline, timerCancellation);
        } catch (...) {
        }
        if (auto store = weak.lock()) store->resumeParentWriteWaiter(parentKey, waiterID);
    };
    asio::co_spawn(strand(), std::move(timer), asio::detached);

    co_await waiter.wait();
    // Ends the timer's sleep early when the write finished first, so it does not linger until the
    // deadline.
    timerCancellation.cancel();
}

void CloudMeetingRepository::resumeParentWriteWaiter(const std::string& parentKey, UUID waiterID) {
    auto table = state_->parentWriteWaiters.find(parentKey);
    if (table == state_->parentWriteWaiters.end()) return;
    auto found = table->second.find(waiterID);
    if (found == table->second.end()) return;
    OneShot<void> waiter = found->second;
    // Removed before it is resumed, so the timer and a finished write cannot both wake the same
    // waiter.
    table->second.erase(found);
    waiter.resume();
}

void CloudMeetingRepository::resumeParentWriteWaiters(const std::string& parentKey) {
    auto table = state_->parentWriteWaiters.find(parentKey);
    if (table == state_->parentWriteWaiters.end()) return;
    // The whole table is taken out first, so a woken waiter that waits again enters a new table
    // and not the one being walked.
    auto waiters = std::move(table->second);
    state_->parentWriteWaiters.erase(table);
    for (auto& [id, waiter] : waiters) waiter.resume();
}

// Holds back a meeting write whose new data would no longer support the request being admitted. It
// returns once no admission is registered or the data supports the one that is.
asio::awaitable<void> CloudMeetingRepository::waitIfParentWriteRemovesFencedEvidence(std::string parentKey,
                                                                                    std::string data,
                                                                                    CancellationToken cancellation) {
    auto self = shared_from_this();
    State& s = *state_;
    for (;;) {
        // Looked up anew in each round, since the admission may have ended or been replaced during
        // the wait.
        auto admission = s.fencedAdmissions.find(parentKey);
        if (admission == s.fencedAdmissions.end()) co_return;
        // The new meeting version still supports the request being admitted.
        if (recordSupportedBy(admission->second.record, data)) co_return;
        // The limit covers the waiters of all meetings together: two on one and one on another
        // make three.
        std::size_t waiting = 0;
        for (const auto& [key, other] : s.fencedAdmissions) waiting += other.waiters.size();
        if (waiting >= maximumEvidenceWaiters) throw CloudWorkspaceError(Code::busy);
        OneShot<void> waiter(cancellation);
        admission->second.waiters.push_back(waiter);
        std::exception_ptr cancelled;
        try {
            co_await waiter.wait();
        } catch (...) {
            cancelled = std::current_exception();
        }
        if (cancelled) {
            // A cancelled waiter wakes at once and leaves the admission's
            // list, so it no longer counts against the limit.
            if (auto still = s.fencedAdmissions.find(parentKey); still != s.fencedAdmissions.end()) {
                // Looked up again because the admission may have changed; if another one holds the
                // key now, its list lacks this waiter and nothing is removed.
                std::erase(still->second.waiters, waiter);
            }
            std::rethrow_exception(cancelled);
        }
        cancellation.throwIfCancelled();
        // Shutdown empties the admissions before it wakes the waiters. Without this check the next
        // round would find none and let the meeting write go ahead on a closed store.
        if (s.closed) throw CloudWorkspaceError(Code::accountChanged);
    }
}

} // namespace nimbra
