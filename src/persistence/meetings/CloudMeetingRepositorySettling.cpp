// Settling notes saves and record edits whose cloud outcome was lost, before
// new work on the same meeting goes ahead: forget a write whose owner has
// resolved its issue, send the very same intent (or delete) again, or refuse
// with outcomeUnknown while neither is possible.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <exception>

#include "application/session/MeetingNotesStoreOperation.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "foundation/Text.hpp"
#include "persistence/meetings/CloudMeetingRepository.hpp"
#include "persistence/meetings/CloudMeetingRepositoryState.hpp"
#include "persistence/meetings/MeetingDocuments.hpp"

namespace nimbra {

namespace asio = boost::asio;
using Code = CloudWorkspaceError::Code;

// Settles what a notes save left open for one meeting. State may be touched on the strand only, so
// this plain function does no work itself: it hands the steps of reconcileNotesOnStore to
// callOnActor and returns that awaitable.
asio::awaitable<void> CloudMeetingRepository::reconcilePendingNotes(
    std::shared_ptr<MeetingNotesStoreOperation> operation, CancellationToken cancellation) {
    return callOnActor(strand(), shared_from_this(), &CloudMeetingRepository::reconcileNotesOnStore,
                       std::move(operation), std::move(cancellation));
}

// Same hop to the strand for record edits and deletes; loadMutationOnStore settles the open
// outcome first and then reads the meeting.
asio::awaitable<std::optional<MeetingSnapshot>> CloudMeetingRepository::loadMutationSession(
    std::shared_ptr<SessionMutationReceipt> receipt) {
    return callOnActor(strand(), shared_from_this(), &CloudMeetingRepository::loadMutationOnStore, std::move(receipt));
}

// The pending intent of a meeting key, sent again exactly as it was.
asio::awaitable<void> CloudMeetingRepository::replayIntent(const std::string& key, SessionID id,
                                                           CloudWorkspaceScope scope, CancellationToken cancellation) {
    auto self = shared_from_this();
    // at() throws when the key holds no intent, so callers check pending.contains(key) first. The
    // fields are copied out because the acknowledgement inside commit erases this entry and ends
    // the reference.
    const CloudMeetingPendingWrite& intent = state_->pending.at(key);
    CloudMeetingCommit write;
    write.collection = CloudWorkspaceCollection::sessions;
    write.id = MeetingDocuments::meetingDocumentID(id);
    write.data = intent.data;
    write.summary = intent.summary;
    write.active = intent.active;
    write.scope = std::move(scope);
    write.cancellation = std::move(cancellation);
    // No previous document or write ID is set here. commitSteps finds the held intent, sees equal
    // data, summary and active flag, and sends it with its first write ID and expected revision,
    // skipping the baseline check.
    co_await commit(std::move(write));
}

asio::awaitable<void> CloudMeetingRepository::reconcileNotesOnStore(
    std::shared_ptr<MeetingNotesStoreOperation> operation, CancellationToken cancellation) {
    auto self = shared_from_this();
    State& s = *state_;
    // Claimed before the try: if this throws, there is no receipt to finish and no key to release.
    std::shared_ptr<MeetingNotesReadReceipt> receipt = operation->claimRead(workGate_);
    // Failures are parked here so that success and error both pass through the same release of the
    // key and finish of the receipt.
    std::exception_ptr failure;
    std::optional<std::string> heldKey;
    try {
        if (!operation->reconciliationText()) throw MeetingNotesWorkError(MeetingNotesWorkError::Code::invalidPurpose);
        const std::string& text = *operation->reconciliationText();
        const CloudWorkspaceScope scope = co_await this->scope();
        const std::string key = MeetingDocuments::meetingKey(receipt->sessionID());
        acquire(key);
        // Set only after acquire returns. If acquire throws, releaseKey is not called for a key
        // this call did not get.
        heldKey = key;

        std::shared_ptr<MeetingNotesWriteIssue> kept;
        bool settled = false;
        if (auto registered = s.pendingNotesIssues.find(key); registered != s.pendingNotesIssues.end()) {
            std::shared_ptr<MeetingNotesWriteIssue> issue = registered->second;
            if (!issue->isUnresolved()) {
                // Its owner settled it: the write is not sent again.
                s.pending.erase(key);
                // The iterator is still valid because nothing is awaited between the find and this
                // erase.
                s.pendingNotesIssues.erase(registered);
                settled = true;
            } else {
                bool named = false;
                // Compares pointers, so the operation must list this very issue object; another
                // issue with equal text does not count.
                for (const auto& candidate : operation->reconciliationIssues()) named = named || candidate == issue;
                // Canonically equivalent texts are the same notes.
                if (!text::canonicallyEquivalent(issue->text(), text) || !named) {
                    throw CloudWorkspaceError(Code::outcomeUnknown);
                }
                // Kept for after the replay, because recordAcknowledgement erases the notes
                // registration of the key.
                kept = std::move(issue);
            }
        }
        // Also reached when an intent is held with no notes issue registered: it is replayed all
        // the same. With an unresolved issue but no held intent, nothing is sent and the issue
        // stays registered.
        if (!settled && s.pending.contains(key)) {
            co_await replayIntent(key, receipt->sessionID(), scope, cancellation);
            // The replay's acknowledgement cleared the registration; the
            // issue stays visible until its save acknowledges it.
            if (kept && kept->isUnresolved()) s.pendingNotesIssues[key] = kept;
            co_await check(scope);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (heldKey) releaseKey(*heldKey);
    receipt->finish();
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<std::optional<MeetingSnapshot>> CloudMeetingRepository::loadMutationOnStore(
    std::shared_ptr<SessionMutationReceipt> receipt) {
    auto self = shared_from_this();
    State& s = *state_;
    receipt->claimRead(workGate_);
    const CloudWorkspaceScope scope = co_await this->scope();
    const SessionID id = receipt->command()->sessionID();
    const std::string key = MeetingDocuments::meetingKey(id);

    if (auto registered = s.pendingMutationIssues.find(key); registered != s.pendingMutationIssues.end()) {
        // Own a reference, since the map entry can be erased while this coroutine still uses the
        // mutation. A mutation without a write issue skips the first branch and can still be
        // replayed, just not acknowledged.
        std::shared_ptr<PreparedSessionMutation> mutation = registered->second;
        std::shared_ptr<SessionMutationWriteIssue> issue = mutation->writeIssue();
        if (issue && !issue->isUnresolved()) {
            // Its owner resolved the edit: nothing is sent.
            s.pending.erase(key);
            s.pendingDeletes.erase(key);
            s.pendingMutationIssues.erase(key);
        } else if (s.pending.contains(key)) {
            // Outside the try, so a failed acquire leaves without releasing the key.
            acquire(key);
            std::exception_ptr failure;
            try {
                co_await replayIntent(key, id, scope, CancellationToken());
                if (issue && issue->isUnresolved()) issue->acknowledge(*receipt);
                // recordAcknowledgement does not clear mutation registrations, so it is done here.
                // A failed replay skips this line, and the next load finds the edit again.
                s.pendingMutationIssues.erase(key);
            } catch (...) {
                failure = std::current_exception();
            }
            releaseKey(key);
            if (failure) std::rethrow_exception(failure);
        } else if (auto pendingDelete = s.pendingDeletes.find(key); pendingDelete != s.pendingDeletes.end()) {
            // A copy, because the map may change while the remove is awaited.
            const State::PendingDelete sending = pendingDelete->second;
            try {
                // Repeats the delete with its first write ID and expected revision, so it cannot
                // turn into a delete of a newer revision.
                co_await client_->remove(CloudWorkspaceCollection::sessions, MeetingDocuments::meetingDocumentID(id),
                                         sending.expectedRevision, sending.writeID, scope, CancellationToken());
            } catch (const CloudWorkspaceError& error) {
                // Already gone: the delete wanted nothing else.
                if (error.code() != Code::missing) throw;
            }
            // A throw here comes before anything is forgotten or acknowledged, so the registration
            // stays for a later load.
            co_await check(scope);
            // Confirmed, so the store forgets the meeting as a delete does.
            forgetMeeting(id);
            if (issue && issue->isUnresolved()) issue->acknowledge(*receipt);
            s.pendingMutationIssues.erase(key);
        } else {
            // The edit is unresolved, but neither an intent nor a delete is held for the key, so
            // there is nothing to repeat.
            throw CloudWorkspaceError(Code::outcomeUnknown);
        }
    }
    // Reached when nothing was registered or the open outcome has been settled; every failure
    // above leaves before this read.
    co_return co_await readSession(id, CancellationToken());
}

} // namespace nimbra
