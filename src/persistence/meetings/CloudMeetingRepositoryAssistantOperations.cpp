// The request store ports of the meeting store: admitted reads and writes of
// meeting-owned requests (claim once, work, check the scope again,
// acknowledge, finish the receipt on every path), and the plain entries that
// admit their own gate work as direct calls and keep the write issues those
// leave unresolved.

#include <exception>

#include "application/assistant/AssistantDirectCalls.hpp"
#include "application/assistant/AssistantStoreOperation.hpp"
#include "application/assistant/AssistantWriteIssue.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "persistence/assistant/DirectAssistantRequests.hpp"
#include "persistence/meetings/CloudMeetingRepository.hpp"
#include "persistence/meetings/CloudMeetingRepositoryState.hpp"
#include "persistence/meetings/MeetingDocuments.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra {

namespace asio = boost::asio;

namespace {

// An operation without an owner counts as not a meeting. The write path therefore rejects it,
// while the read path tests for an owner first and lets an ownerless operation go on to its claim.
bool isMeeting(const std::optional<AssistantOwner>& owner) {
    return owner && owner->kind() == AssistantOwnerKind::meeting;
}

// The store refused the write outright: nothing is left to replay.
bool refusedOutright(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const AssistantRepositoryError& error) {
        using C = AssistantRepositoryError::Code;
        return error.code() == C::revisionConflict || error.code() == C::requestMissing ||
               error.code() == C::parentMissing;
    } catch (...) {
        // Any other exception, including the other codes of the same error type, leaves the
        // outcome open, so the caller keeps what a replay would need.
        return false;
    }
}

} // namespace

// ---- Admitted operations ------------------------------------------------------------

asio::awaitable<AssistantStoreReadResult> CloudMeetingRepository::executeAssistantRead(
    std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) {
    // This is no coroutine itself: it hands the member function and a shared pointer to
    // callOnActor, so the work on state_, which takes no lock, runs on the strand.
    return callOnActor(strand(), shared_from_this(), &CloudMeetingRepository::assistantReadOnStrand,
                       std::move(operation), std::move(cancellation));
}

asio::awaitable<AssistantRequestRecord> CloudMeetingRepository::executeAssistantWrite(
    std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) {
    return callOnActor(strand(), shared_from_this(), &CloudMeetingRepository::assistantWriteOnStrand,
                       std::move(operation), std::move(cancellation));
}

asio::awaitable<AssistantRepositoryRecoveryReport> CloudMeetingRepository::executeAssistantRecovery(
    std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) {
    return callOnActor(strand(), shared_from_this(), &CloudMeetingRepository::assistantRecoveryOnStrand,
                       std::move(operation), std::move(cancellation));
}

asio::awaitable<AssistantStoreReadResult> CloudMeetingRepository::assistantReadOnStrand(
    std::shared_ptr<AssistantStoreOperation> op, CancellationToken cancellation) {
    // Holds the store alive across every suspension below, even if the caller drops its last
    // reference meanwhile.
    auto self = shared_from_this();
    // Nothing is claimed for a conversation.
    if (std::optional<AssistantOwner> owner = op->owner(); owner && !isMeeting(owner)) {
        throw AssistantRepositoryError::invalidRecord();
    }
    // The claim sits outside the try block because a claim that throws yields no receipt to
    // finish. Once it succeeds, every path has to reach finish().
    std::shared_ptr<AssistantStoreReadReceipt> receipt = op->claimRead(*workGate_);
    // The receipt is finished on every exit.
    std::exception_ptr failure;
    AssistantStoreReadResult result;
    // The failure is carried out of the handler so that success and failure share the single
    // finish() call below.
    try {
        // One scope is taken for the whole operation, and each document read below uses it.
        const CloudWorkspaceScope scope = co_await this->scope();
        const auto& payload = receipt->payload().value;
        if (const auto* context = std::get_if<AssistantStoreReadPayload::Context>(&payload)) {
            const std::optional<SessionID> meeting = context->owner.sessionID();
            // Thrown inside the try block, so the receipt already claimed is still finished.
            if (!meeting) throw AssistantRepositoryError::invalidRecord();
            std::optional<CloudWorkspaceDocument> document = co_await this->document(
                CloudWorkspaceCollection::sessions, MeetingDocuments::meetingDocumentID(*meeting), scope, true,
                cancellation);
            // A missing document is no error: the result's meeting simply stays empty, and the
            // caller has to expect that.
            if (document) result.meeting = MeetingDocuments::decodedMeeting(*document, *meeting);
        } else if (const auto* request = std::get_if<AssistantStoreReadPayload::Request>(&payload)) {
            const std::string id = MeetingDocuments::requestDocumentID(request->identity);
            std::optional<CloudWorkspaceDocument> document =
                co_await this->document(CloudWorkspaceCollection::requests, id, scope, true, cancellation);
            if (document) result.request = MeetingDocuments::decodedRequest(*document, request->identity);
        } else if (const auto* history = std::get_if<AssistantStoreReadPayload::History>(&payload)) {
            result.history = co_await this->history(history->owner, scope, cancellation);
        } else {
            // A request named by its id alone has no document here.
            throw AssistantRepositoryError::invalidRecord();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    receipt->finish();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

// Both executeAssistantWrite and saveDirectly end up here. The receipt is acknowledged only after
// the write went through and the scope still held; on any earlier failure it is finished without
// acknowledgement and the failure is rethrown.
asio::awaitable<AssistantRequestRecord> CloudMeetingRepository::assistantWriteOnStrand(
    std::shared_ptr<AssistantStoreOperation> op, CancellationToken cancellation) {
    auto self = shared_from_this();
    State& s = *state_;
    // Stricter than the read: an operation with no owner at all is refused too, before anything is
    // claimed.
    if (!isMeeting(op->owner())) throw AssistantRepositoryError::invalidRecord();
    std::shared_ptr<AssistantStoreWriteReceipt> receipt = op->claimWrite(*workGate_);
    // The same key files the write in pending and its issue in pendingAssistantIssues, so the two
    // can be matched and dropped together.
    const std::string key = MeetingDocuments::requestKey(receipt->record().identity());

    std::exception_ptr failure;
    // Two nested handlers: a failure to get the scope reaches only the outer one, so entries left
    // by an earlier attempt at the same key stay as they were.
    try {
        const CloudWorkspaceScope scope = co_await this->scope();
        try {
            co_await writeRequest(receipt->record(), receipt->mode(), scope, cancellation);
            // The scope can end while the write is under way, for instance when shutdown closes
            // the store. Without this second check such a write would be acknowledged under a
            // scope that no longer holds.
            co_await check(scope);
        } catch (...) {
            // Only the store's own failures touch the key's bookkeeping.
            if (refusedOutright(std::current_exception())) {
                // A pending entry left behind would make assertSoftwareUpdateReady keep throwing
                // although there is nothing to replay.
                s.pending.erase(key);
                s.pendingAssistantIssues.erase(key);
            } else if (s.pending.contains(key)) {
                // The write is still held for replay, so its outcome is open. Filing the issue
                // under the same key lets assertSoftwareUpdateReady drop both entries once the
                // issue is resolved.
                s.pendingAssistantIssues[key] = receipt->issue();
            } else {
                // With no pending write under the key, an issue kept from an earlier attempt would
                // refer to nothing, so it goes.
                s.pendingAssistantIssues.erase(key);
            }
            throw;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Unacknowledged, the write stays an issue in the gate.
        receipt->finish();
        std::rethrow_exception(failure);
    }

    // The write is no longer pending, whatever its outcome.
    s.pendingAssistantIssues.erase(key);
    // Stays empty only if acknowledge() throws, and then the rethrow below leaves before the value
    // is dereferenced.
    std::optional<AssistantRequestRecord> stored;
    try {
        stored = receipt->acknowledge();
    } catch (...) {
        failure = std::current_exception();
    }
    receipt->finish();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*stored);
}

// ---- Plain entries ---------------------------------------------------------------

asio::awaitable<void> CloudMeetingRepository::createAssistantRequest(AssistantRequestRecord record,
                                                                     CancellationToken cancellation) {
    co_await saveDirectly(std::move(record), AssistantStoreWriteMode::create(), std::move(cancellation));
}

// Differs from createAssistantRequest only in the mode, which here carries the revision the caller
// expects to replace.
asio::awaitable<void> CloudMeetingRepository::saveAssistantRequest(AssistantRequestRecord record,
                                                                   std::uint64_t expectedRevision,
                                                                   CancellationToken cancellation) {
    co_await saveDirectly(std::move(record), AssistantStoreWriteMode::checkpoint(expectedRevision),
                          std::move(cancellation));
}

// Wraps a plain save in a direct store call, so it passes through the same claim, write and
// acknowledgement as an admitted operation. It calls the strand member directly because the body
// already runs there.
asio::awaitable<void> CloudMeetingRepository::saveDirectly(AssistantRequestRecord record, AssistantStoreWriteMode mode,
                                                          CancellationToken cancellation) {
    auto self = shared_from_this();
    // The captures of a coroutine lambda live in the closure and not in the coroutine frame, so
    // the closure must outlive the body. Everything is captured by value and the closure is moved
    // into callOnActor.
    auto body = [self, record = std::move(record), mode, cancellation]() -> asio::awaitable<void> {
        // Nothing is admitted or kept when this fails.
        DirectAssistantStoreCall::Pointer call =
            DirectAssistantStoreCall::prepareWrite(self->workGate_, record, mode, &cancellation);
        std::exception_ptr failure;
        try {
            (void)co_await self->assistantWriteOnStrand(call->operation(), cancellation);
        } catch (...) {
            failure = std::current_exception();
        }
        // Finished before retainAssistant looks at the issue, and both run before the rethrow, so
        // a failed save still leaves its unresolved issue on record.
        call->finish();
        self->retainAssistant(call->operation());
        if (failure) std::rethrow_exception(failure);
    };
    co_await callOnActor(strand(), std::move(body));
}

// Reads carry no write issue: the shared direct reads serve them.
asio::awaitable<std::optional<AssistantRequestRecord>> CloudMeetingRepository::loadAssistantRequest(
    AssistantRequestIdentity identity, CancellationToken cancellation) {
    return DirectAssistantRequests::load(shared_from_this(), std::move(identity), std::move(cancellation));
}

asio::awaitable<std::vector<AssistantRequestRecord>> CloudMeetingRepository::listAssistantRequests(
    AssistantOwner owner, CancellationToken cancellation) {
    return DirectAssistantRequests::list(shared_from_this(), std::move(owner), std::move(cancellation));
}

// Follows the same steps as saveDirectly, with a recovery limited to requests owned by meetings.
// The report is returned only when the recovery did not throw.
asio::awaitable<AssistantRepositoryRecoveryReport> CloudMeetingRepository::recoverInterruptedAssistantRequests(
    Date at, CancellationToken cancellation) {
    auto self = shared_from_this();
    auto body = [self, at, cancellation]() -> asio::awaitable<AssistantRepositoryRecoveryReport> {
        DirectAssistantStoreCall::Pointer call =
            DirectAssistantStoreCall::prepareRecovery(self->workGate_, at, AssistantOwnerKind::meeting, &cancellation);
        std::exception_ptr failure;
        AssistantRepositoryRecoveryReport report;
        try {
            report = co_await self->assistantRecoveryOnStrand(call->operation(), cancellation);
        } catch (...) {
            failure = std::current_exception();
        }
        call->finish();
        self->retainAssistant(call->operation());
        if (failure) std::rethrow_exception(failure);
        co_return report;
    };
    co_return co_await callOnActor(strand(), std::move(body));
}

// Prunes before it adds, so the list does not grow with settled writes. With a resolved A and an
// unresolved B in the list and an unresolved C from this operation, B and C remain.
void CloudMeetingRepository::retainAssistant(const std::shared_ptr<AssistantStoreOperation>& operation) {
    auto& issues = state_->directAssistantIssues;
    std::erase_if(issues, [](const auto& issue) { return !issue->isUnresolved(); });
    // An operation may have no issue, in which case this call only prunes.
    if (const auto& issue = operation->issue(); issue && issue->isUnresolved()) issues.push_back(issue);
}

// Returns a copy of the list whose pointers still share the issues, so one that is resolved by its
// holder drops out at the next pruning.
std::vector<std::shared_ptr<AssistantWriteIssue>> CloudMeetingRepository::unresolvedDirectAssistantWrites() {
    auto& issues = state_->directAssistantIssues;
    std::erase_if(issues, [](const auto& issue) { return !issue->isUnresolved(); });
    return issues;
}

} // namespace nimbra
