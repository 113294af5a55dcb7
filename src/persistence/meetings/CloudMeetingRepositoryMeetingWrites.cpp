// Admitted meeting writes: each entry takes a one-shot capability the work
// gate admitted, claims it in the store's own gate, runs the store's meeting
// operation, and acknowledges only once the write returned and the account
// scope passed a second check. A notes save or an edit whose cloud outcome
// stays open leaves its issue with the store for the settling of a later
// save; the plain create and checkpoint run under a direct call whose open
// capture writes the store lists.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <exception>

#include "application/session/MeetingNotesStoreOperation.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "application/workgate/CaptureWorkError.hpp"
#include "foundation/Text.hpp"
#include "persistence/meetings/CloudMeetingRepository.hpp"
#include "persistence/meetings/CloudMeetingRepositoryState.hpp"
#include "persistence/meetings/MeetingDocuments.hpp"

namespace nimbra {

namespace asio = boost::asio;

namespace {

// Storage did not answer, or asked to wait: the write went out as it was.
bool storageDidNotAnswer(const std::exception_ptr& failure) {
    // An exception_ptr can only be inspected by throwing it again, so the type and code are sorted
    // out by the handlers. The pointer must not be null; the one caller tests for a failure first.
    try {
        std::rethrow_exception(failure);
    } catch (const CloudWorkspaceError& error) {
        // Just these two codes count as no answer. A conflict, a RepositoryError or a foreign
        // exception type gives false.
        return error.code() == CloudWorkspaceError::Code::unavailable ||
               error.code() == CloudWorkspaceError::Code::temporarilyLimited;
    } catch (...) {
    }
    return false;
}

[[noreturn]] void refuseEdit() { throw RepositoryError(RepositoryError::Code::invalidCheckpoint); }

// The checkpoint of an edit carries exactly the edit and nothing else.
void requireEditShape(const SessionCheckpoint& checkpoint, const PreparedSessionMutation& mutation) {
    // The id must match the prepared edit, and a note, a generation or a gap riding along is
    // refused, since the checkpoint would merge it into the meeting together with the edit.
    if (checkpoint.session.id != mutation.sessionID() || checkpoint.note || !checkpoint.generations.empty() ||
        !checkpoint.gaps.empty()) {
        refuseEdit();
    }
    const auto& change = mutation.change();
    if (std::holds_alternative<PreparedSessionMutation::Rename>(change)) {
        // A rename touches no transcript, so even one segment is refused.
        if (!checkpoint.segments.empty()) refuseEdit();
    } else if (const auto* correction = std::get_if<PreparedSessionMutation::Correction>(&change)) {
        if (checkpoint.segments.size() != 1) refuseEdit();
        const TranscriptSegment& segment = checkpoint.segments.front();
        // Only the newest correction is compared: with corrections A then B on the segment, B must
        // match the command's text. The empty() test has to come first because back() on an empty
        // list is undefined.
        if (segment.id != correction->segmentID || segment.corrections.empty() ||
            !text::canonicallyEquivalent(segment.corrections.back().text, correction->text)) {
            refuseEdit();
        }
    } else {
        refuseEdit(); // a delete has no checkpoint
    }
}

} // namespace

// ---- Capture --------------------------------------------------------------------------

asio::awaitable<std::optional<MeetingSnapshot>> CloudMeetingRepository::loadCaptureMeeting(
    std::shared_ptr<CaptureStoreOperation> operation) {
    // The port is no coroutine itself. It hands the member function, the store's strand and a
    // shared pointer to the store to callOnActor, as the other ports here do.
    return callOnActor(strand(), shared_from_this(), &CloudMeetingRepository::loadCaptureOnStore,
                       std::move(operation));
}

asio::awaitable<void> CloudMeetingRepository::createCaptureMeeting(std::shared_ptr<CaptureStoreOperation> operation) {
    // The trailing flag picks the claim and the write in writeCaptureOnStore: true creates a
    // meeting, false merges a checkpoint.
    return callOnActor(strand(), shared_from_this(), &CloudMeetingRepository::writeCaptureOnStore,
                       std::move(operation), true);
}

asio::awaitable<void> CloudMeetingRepository::saveCaptureCheckpoint(std::shared_ptr<CaptureStoreOperation> operation) {
    return callOnActor(strand(), shared_from_this(), &CloudMeetingRepository::writeCaptureOnStore,
                       std::move(operation), false);
}

asio::awaitable<std::optional<MeetingSnapshot>> CloudMeetingRepository::loadCaptureOnStore(
    std::shared_ptr<CaptureStoreOperation> operation) {
    // This function has no co_await, so the claim happens as it is called and a refused claim
    // throws before any read is set up. The lambda's copy of the receipt keeps it alive until
    // finish has run.
    std::shared_ptr<CaptureStoreReceipt> receipt = operation->claimRead(*workGate_);
    return readFinishing(receipt->sessionID(), [receipt] { receipt->finish(); });
}

// Shared by the capture and notes loads. The read's exception is parked so that finish runs on
// success and failure alike, before the caller sees either; a meeting that is not stored comes
// back as nullopt, not as a failure.
asio::awaitable<std::optional<MeetingSnapshot>> CloudMeetingRepository::readFinishing(SessionID id,
                                                                                      std::function<void()> finish) {
    auto self = shared_from_this();
    std::exception_ptr failure;
    std::optional<MeetingSnapshot> meeting;
    try {
        meeting = co_await readSession(id, CancellationToken());
    } catch (...) {
        failure = std::current_exception();
    }
    finish();
    if (failure) std::rethrow_exception(failure);
    co_return meeting;
}

// Runs for the admitted ports and, already on the store's strand, for the direct create and
// checkpoint below. The order is claim, scope, write, second scope check, acknowledge, finish.
asio::awaitable<void> CloudMeetingRepository::writeCaptureOnStore(std::shared_ptr<CaptureStoreOperation> operation,
                                                                  bool creates) {
    auto self = shared_from_this();
    // The claim stays outside the try: if it throws there is no receipt to finish, and the
    // exception goes straight to the caller.
    std::shared_ptr<CaptureStoreReceipt> receipt =
        creates ? operation->claimCreate(*workGate_) : operation->claimCheckpoint(*workGate_);
    std::exception_ptr failure;
    try {
        // The matching payload is dereferenced below, so a receipt without one has to stop here.
        if (creates ? !receipt->creation() : !receipt->checkpoint()) {
            throw CaptureWorkError(CaptureWorkError::Code::invalidPurpose);
        }
        // The scope is taken once, before the write, so the write and the later check use the same
        // value. The this-> is required: the new local already hides the member function of that
        // name in its own initializer.
        const CloudWorkspaceScope scope = co_await this->scope();
        if (creates) {
            // The true is recoverCaptureFailure, which ends up in the commit. Notes saves and
            // edits pass false.
            co_await create(*receipt->creation(), scope, true, CancellationToken());
        } else {
            co_await checkpoint(*receipt->checkpoint(), scope, true, CancellationToken());
        }
        // If this throws, the acknowledge is skipped and the call fails even though the write
        // itself returned.
        co_await check(scope);
        receipt->acknowledge();
    } catch (...) {
        failure = std::current_exception();
    }
    receipt->finish();
    if (failure) std::rethrow_exception(failure);
}

// ---- Plain writes ----------------------------------------------------------------------

asio::awaitable<void> CloudMeetingRepository::createSession(MeetingSnapshot meeting) {
    return callOnActor(strand(), shared_from_this(), &CloudMeetingRepository::createOnStore, std::move(meeting));
}

asio::awaitable<void> CloudMeetingRepository::saveCheckpoint(SessionCheckpoint checkpoint) {
    return callOnActor(strand(), shared_from_this(), &CloudMeetingRepository::saveCheckpointOnStore,
                       std::move(checkpoint));
}

asio::awaitable<std::vector<std::shared_ptr<CaptureWriteIssue>>> CloudMeetingRepository::unresolvedDirectCaptureWrites() {
    return callOnActor(strand(), shared_from_this(), &CloudMeetingRepository::unresolvedDirectCaptureOnStore);
}

asio::awaitable<std::vector<std::shared_ptr<CaptureWriteIssue>>> CloudMeetingRepository::unresolvedDirectCaptureOnStore() {
    // Issues settled elsewhere are dropped lazily, when the list is next used. The result is a
    // copy of the list, but its entries are the same shared issue objects the store holds.
    std::erase_if(state_->directCaptureIssues, [](const auto& issue) { return !issue->isUnresolved(); });
    co_return state_->directCaptureIssues;
}

// Example: tries A and B of a meeting have ended and C is the current one. A and B are resolved
// and leave the list, while C and the issues of other meetings stay.
void CloudMeetingRepository::settleEarlierDirectTries(const CaptureStoreOperation& operation) {
    // This try went out (it landed, or storage did not answer it): it either
    // replayed the meeting's open intent by its write ID or found none open,
    // so the earlier ended tries of the meeting say nothing it does not.
    // Settled and dropped at once, so that retries through a long outage
    // never use up the gate's unresolved writes (and no later check takes a
    // settled try for the end of the intent this one still carries).
    const std::shared_ptr<CaptureWriteIssue>& current = operation.issue();
    std::erase_if(state_->directCaptureIssues, [&](const std::shared_ptr<CaptureWriteIssue>& issue) {
        if (issue == current || issue->sessionID() != operation.sessionID()) return false;
        try {
            // A throw must not escape the predicate: erase_if would stop midway, with entries of
            // the vector already moved.
            issue->resolveByOwner(issue->sessionID(), issue->id());
        } catch (...) {
            return false; // still pending: its answer settles it
        }
        return true;
    });
}

// Must run after the call's finish, so that the issue is judged in its final state. An operation
// without an issue, or with a resolved one, adds nothing to the list.
void CloudMeetingRepository::retainCapture(const std::shared_ptr<CaptureStoreOperation>& operation) {
    std::erase_if(state_->directCaptureIssues, [](const auto& issue) { return !issue->isUnresolved(); });
    if (operation->issue() && operation->issue()->isUnresolved()) holdDirectCaptureIssue(operation->issue());
}

asio::awaitable<void> CloudMeetingRepository::createOnStore(MeetingSnapshot meeting) {
    auto self = shared_from_this();
    std::shared_ptr<DirectCaptureStoreCall> call = DirectCaptureStoreCall::beginCreate(meeting, workGate_);
    std::exception_ptr failure;
    try {
        // Awaits the member directly instead of going through the port, because this coroutine
        // already runs on the strand.
        co_await writeCaptureOnStore(call->operation(), true);
    } catch (...) {
        failure = std::current_exception();
    }
    call->finish();
    // Runs for both outcomes and before the rethrow; otherwise a failed create would leave no
    // issue behind for unresolvedDirectCaptureWrites.
    retainCapture(call->operation());
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> CloudMeetingRepository::saveCheckpointOnStore(SessionCheckpoint checkpoint) {
    auto self = shared_from_this();
    // The note decides the route: without one the checkpoint goes out as a direct capture write,
    // with one it is a notes write that has its own operation and acknowledgement.
    if (!checkpoint.note) {
        std::shared_ptr<DirectCaptureStoreCall> call = DirectCaptureStoreCall::beginCheckpoint(checkpoint, workGate_);
        std::exception_ptr failure;
        try {
            co_await writeCaptureOnStore(call->operation(), false);
        } catch (...) {
            failure = std::current_exception();
        }
        call->finish();
        retainCapture(call->operation());
        // After success or an unavailable storage the earlier tries are settled. After a conflict,
        // say, they stay listed, because that failure does not show that this try replaces them.
        // It follows retainCapture, and the current issue is exempt.
        if (!failure || storageDidNotAnswer(failure)) settleEarlierDirectTries(*call->operation());
        if (failure) std::rethrow_exception(failure);
        co_return;
    }
    std::shared_ptr<DirectMeetingNotesWrite> write = DirectMeetingNotesWrite::begin(checkpoint, workGate_);
    std::exception_ptr failure;
    try {
        (void)co_await saveNotesOnStore(write->operation());
        write->acknowledged();
    } catch (...) {
        failure = std::current_exception();
    }
    // The caller gets the exception that the write builds from the failure, not the original one.
    if (failure) throw write->failed(failure);
}

// ---- Notes ---------------------------------------------------------------------------------

asio::awaitable<std::optional<MeetingSnapshot>> CloudMeetingRepository::loadNotesMeeting(
    std::shared_ptr<MeetingNotesStoreOperation> operation) {
    return callOnActor(strand(), shared_from_this(), &CloudMeetingRepository::loadNotesOnStore, std::move(operation));
}

asio::awaitable<MeetingNotesProjection> CloudMeetingRepository::saveNotesCheckpoint(
    std::shared_ptr<MeetingNotesStoreOperation> operation) {
    return callOnActor(strand(), shared_from_this(), &CloudMeetingRepository::saveNotesOnStore, std::move(operation));
}

asio::awaitable<std::optional<MeetingSnapshot>> CloudMeetingRepository::loadNotesOnStore(
    std::shared_ptr<MeetingNotesStoreOperation> operation) {
    std::shared_ptr<MeetingNotesReadReceipt> receipt = operation->claimRead(workGate_);
    return readFinishing(receipt->sessionID(), [receipt] { receipt->finish(); });
}

// Two nested tries split the failures: the inner one covers the write and the second scope check,
// where an intent may be left open, while the outer one makes sure the receipt is finished
// whatever failed.
asio::awaitable<MeetingNotesProjection> CloudMeetingRepository::saveNotesOnStore(
    std::shared_ptr<MeetingNotesStoreOperation> operation) {
    auto self = shared_from_this();
    std::shared_ptr<MeetingNotesCheckpointReceipt> receipt = operation->claimCheckpoint(workGate_);
    std::exception_ptr failure;
    std::optional<MeetingNotesProjection> projection;
    try {
        const CloudWorkspaceScope scope = co_await this->scope();
        try {
            co_await checkpoint(receipt->checkpoint(), scope, false, CancellationToken());
            co_await check(scope);
        } catch (...) {
            // An intent still held means the write may have landed: the
            // next save of this meeting settles it.
            const std::string key = MeetingDocuments::meetingKey(receipt->checkpoint().session.id);
            // Without a pending entry for the meeting there is no open intent to settle, so no
            // issue is kept and the failure is simply passed on.
            if (state_->pending.contains(key)) holdNotesIssue(key, receipt->issue());
            throw;
        }
        projection = receipt->acknowledge();
    } catch (...) {
        failure = std::current_exception();
    }
    receipt->finish();
    if (failure) std::rethrow_exception(failure);
    // Getting here means no exception was caught, so the acknowledge has filled the projection.
    co_return *projection;
}

// ---- Edits ----------------------------------------------------------------------------------

asio::awaitable<void> CloudMeetingRepository::saveSessionMutation(SessionCheckpoint checkpoint,
                                                                  std::shared_ptr<SessionMutationReceipt> receipt) {
    return callOnActor(strand(), shared_from_this(), &CloudMeetingRepository::saveMutationOnStore,
                       std::move(checkpoint), std::move(receipt));
}

asio::awaitable<void> CloudMeetingRepository::deleteSessionMutation(std::shared_ptr<SessionMutationReceipt> receipt) {
    return callOnActor(strand(), shared_from_this(), &CloudMeetingRepository::deleteMutationOnStore,
                       std::move(receipt));
}

asio::awaitable<void> CloudMeetingRepository::saveMutationOnStore(SessionCheckpoint checkpoint,
                                                                  std::shared_ptr<SessionMutationReceipt> receipt) {
    auto self = shared_from_this();
    receipt->validate(workGate_);
    // Checked before the claim, so a checkpoint of the wrong shape is refused without using up the
    // receipt's store claim.
    requireEditShape(checkpoint, *receipt->command());
    receipt->claimStore(checkpoint, workGate_);
    const CloudWorkspaceScope scope = co_await this->scope();
    // Computed now because the checkpoint is moved away by the write, and the key is still needed
    // if that fails.
    const std::string key = MeetingDocuments::meetingKey(checkpoint.session.id);
    std::exception_ptr failure;
    try {
        // The this-> is needed because the parameter has the same name as the member function.
        co_await this->checkpoint(std::move(checkpoint), scope, false, CancellationToken());
        co_await check(scope);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Unlike the notes save, this passes the command on for any failure of the write or the
        // scope check, without looking at the pending intents first.
        holdMutationIssue(key, receipt->command());
        std::rethrow_exception(failure);
    }
    // Stands outside the try, so it is reached only after the write and the check, and a throw
    // from it holds no issue.
    receipt->acknowledge(workGate_);
}

asio::awaitable<void> CloudMeetingRepository::deleteMutationOnStore(std::shared_ptr<SessionMutationReceipt> receipt) {
    auto self = shared_from_this();
    receipt->validate(workGate_);
    // Renames and corrections have to come through saveMutationOnStore. Testing this before the
    // claim leaves the store claim unused on a refusal.
    if (!std::holds_alternative<PreparedSessionMutation::Delete>(receipt->command()->change())) refuseEdit();
    // A delete carries no checkpoint, hence the empty optional.
    receipt->claimStore(std::nullopt, workGate_);
    const SessionID id = receipt->command()->sessionID();
    std::exception_ptr failure;
    try {
        co_await deleteStoredSession(id, CancellationToken());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The same hand-over as for a failed save, under the same kind of meeting key, so the
        // command is kept before the caller sees the failure.
        holdMutationIssue(MeetingDocuments::meetingKey(id), receipt->command());
        std::rethrow_exception(failure);
    }
    receipt->acknowledge(workGate_);
}

} // namespace nimbra
