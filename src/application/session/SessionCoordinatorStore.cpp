// The capture path's store calls, the acknowledged evidence they keep, the
// checkpoint helpers built on them and durable completion.

#include <algorithm>
#include <unordered_set>

#include "application/session/SessionCoordinatorState.hpp"
#include "application/workgate/CaptureWorkError.hpp"
#include "application/workgate/CoordinatorError.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra {

namespace asio = boost::asio;

namespace {

// Generations and gaps merge by id; an acknowledged end offset is never
// replaced, a missing one is filled in.
template <class T>
void mergeByID(SharedList<T>& acknowledged, const std::vector<T>& incoming) {
    if (incoming.empty()) return;
    auto& list = acknowledged.edit();
    for (const T& item : incoming) {
        auto it = std::find_if(list.begin(), list.end(), [&](const T& known) { return known.id == item.id; });
        if (it == list.end()) {
            list.push_back(item);
            continue;
        }
        const auto keptEnd = it->endOffsetMicroseconds;
        *it = item;
        if (keptEnd) it->endOffsetMicroseconds = keptEnd;
    }
}

// `known` indexes the ids of `acknowledged`, so a new segment (the usual
// case, once per final segment of a long meeting) joins without a scan.
void mergeSegments(SharedList<TranscriptSegment>& acknowledged, std::unordered_set<SegmentID>& knownIDs,
                   const std::vector<TranscriptSegment>& incoming) {
    for (const TranscriptSegment& segment : incoming) {
        if (knownIDs.insert(segment.id).second) {
            acknowledged.push_back(segment);
            continue;
        }
        auto& list = acknowledged.edit();
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const TranscriptSegment& stored) { return stored.id == segment.id; });
        // The acknowledged segment keeps its fields; only new corrections join.
        std::vector<TranscriptCorrection> corrections = segment.corrections;
        std::stable_sort(corrections.begin(), corrections.end(),
                         [](const auto& a, const auto& b) { return a.revision < b.revision; });
        for (const TranscriptCorrection& correction : corrections) {
            const bool known = std::any_of(it->corrections.begin(), it->corrections.end(),
                                           [&](const TranscriptCorrection& c) { return c.id == correction.id; });
            if (!known) it->corrections.push_back(correction);
        }
    }
}

} // namespace

// --- Routes --------------------------------------------------------------------------------

asio::awaitable<std::optional<MeetingSnapshot>> SessionCoordinator::captureLoad(SessionID sessionID,
                                                                                std::shared_ptr<CaptureOwnership> owner) {
    auto operation = std::make_shared<CaptureStoreOperation>(owner, sessionID, std::nullopt, std::nullopt,
                                                             CaptureStoreOperation::Kind::read);
    std::optional<MeetingSnapshot> meeting;
    std::exception_ptr failure;
    if (scopedRepository_) {
        try {
            meeting = co_await scopedRepository_->loadCaptureMeeting(operation);
        } catch (...) {
            failure = std::current_exception();
        }
    } else {
        std::shared_ptr<CaptureStoreReceipt> receipt;
        try {
            receipt = operation->claimRead(*workGate_);
            meeting = co_await repository_->loadSession(receipt->sessionID());
        } catch (...) {
            failure = std::current_exception();
        }
        if (receipt) receipt->finish();
    }
    co_await reenter();
    operation->finish();
    if (failure) std::rethrow_exception(failure);
    co_return meeting;
}

asio::awaitable<void> SessionCoordinator::captureCreate(MeetingSnapshot meeting,
                                                        std::shared_ptr<CaptureOwnership> owner) {
    auto operation = CaptureStoreOperation::create(meeting, owner);
    std::exception_ptr failure;
    if (scopedRepository_) {
        try {
            co_await scopedRepository_->createCaptureMeeting(operation);
        } catch (...) {
            failure = std::current_exception();
        }
    } else {
        std::shared_ptr<CaptureStoreReceipt> receipt;
        try {
            receipt = operation->claimCreate(*workGate_);
            co_await repository_->createSession(*receipt->creation());
            receipt->acknowledge();
        } catch (...) {
            failure = std::current_exception();
        }
        if (receipt) receipt->finish();
    }
    co_await reenter();
    const bool acknowledged = !failure && operation->isAcknowledged();
    if (acknowledged && switches_.recordingReliability) {
        state_->acknowledgedMeeting = meeting;
        state_->evidenceSegmentIDs.clear();
    }
    operation->finish();
    rememberIssue(*operation);
    if (failure) std::rethrow_exception(failure);
    if (!acknowledged) throw CaptureWorkError(CaptureWorkError::Code::receiverNotAcknowledged);
}

asio::awaitable<void> SessionCoordinator::captureSave(SessionCheckpoint checkpoint,
                                                      std::shared_ptr<CaptureOwnership> owner) {
    // Never below a revision already sent: the store may hold it even when
    // its reply was lost, and would refuse anything lower.
    state_->raiseToSentRevision(checkpoint.session);
    withNotesRevisionOfMeeting(checkpoint);
    if (!owner) owner = state_->captureOwner;
    if (!owner) {
        // No capture runs: a plain save, with no evidence. A failed one
        // leaves an unresolved write of its own, which the store settles
        // once a later checkpoint of the meeting has gone out.
        std::exception_ptr failure;
        try {
            co_await repository_->saveCheckpoint(std::move(checkpoint));
        } catch (...) {
            failure = std::current_exception();
        }
        co_await reenter();
        if (failure) std::rethrow_exception(failure);
        co_return;
    }
    auto operation = CaptureStoreOperation::checkpoint(checkpoint, owner);
    std::exception_ptr failure;
    if (scopedRepository_) {
        try {
            co_await scopedRepository_->saveCaptureCheckpoint(operation);
        } catch (...) {
            failure = std::current_exception();
        }
    } else {
        std::shared_ptr<CaptureStoreReceipt> receipt;
        try {
            receipt = operation->claimCheckpoint(*workGate_);
            co_await repository_->saveCheckpoint(*receipt->checkpoint());
            receipt->acknowledge();
        } catch (...) {
            failure = std::current_exception();
        }
        if (receipt) receipt->finish();
    }
    co_await reenter();
    const bool acknowledged = !failure && operation->isAcknowledged();
    if (acknowledged) {
        rememberAcknowledgedCheckpoint(checkpoint);
        owner->setTerminalAcknowledged(checkpoint.session.state == SessionState::completed);
    }
    operation->finish();
    rememberIssue(*operation);
    if (failure) std::rethrow_exception(failure);
    if (!acknowledged) throw CaptureWorkError(CaptureWorkError::Code::receiverNotAcknowledged);
}

void SessionCoordinator::rememberIssue(const CaptureStoreOperation& operation) {
    auto& issues = state_->captureWriteIssues;
    issues.erase(std::remove_if(issues.begin(), issues.end(), [](const auto& issue) { return !issue->isUnresolved(); }),
                 issues.end());
    if (operation.issue() && operation.issue()->isUnresolved()) issues.push_back(operation.issue());
}

void SessionCoordinator::rememberAcknowledgedCheckpoint(const SessionCheckpoint& checkpoint) {
    State& s = *state_;
    if (!switches_.recordingReliability || !s.acknowledgedMeeting ||
        s.acknowledgedMeeting->session.id != checkpoint.session.id) {
        return;
    }
    MeetingSnapshot& evidence = *s.acknowledgedMeeting;
    evidence.session = checkpoint.session;
    mergeByID(evidence.generations, checkpoint.generations);
    if (s.evidenceSegmentIDs.size() != evidence.segments.size()) {
        s.evidenceSegmentIDs.clear();
        for (std::size_t i = 0; i < evidence.segments.size(); ++i) s.evidenceSegmentIDs.insert(evidence.segments[i].id);
    }
    mergeSegments(evidence.segments, s.evidenceSegmentIDs, checkpoint.segments);
    mergeByID(evidence.gaps, checkpoint.gaps);
    if (checkpoint.note) {
        const bool known = std::any_of(evidence.notes.begin(), evidence.notes.end(),
                                       [&](const NoteRevision& note) { return note.id == checkpoint.note->id; });
        if (!known) evidence.notes.push_back(*checkpoint.note);
    }
}

void SessionCoordinator::closeCaptureOwner(const std::shared_ptr<CaptureOwnership>& ownership) {
    State& s = *state_;
    ownership->close();
    if (!s.captureOwner || s.captureOwner.get() != ownership.get()) return;
    if (s.captureAuthorityScope) s.captureAuthorityScope->returned();
    s.captureAuthorityScope.reset();
    s.captureOwner.reset();
}

// --- Checkpoints --------------------------------------------------------------------------------

asio::awaitable<void> SessionCoordinator::saveCheckpointLocked(std::vector<CaptureGenerationRecord> generations,
                                                               std::vector<TranscriptSegment> segments,
                                                               std::vector<CoverageGap> gaps) {
    State& s = *state_;
    if (!s.active) throw CoordinatorError::noSession();
    // What storage could not take yet goes first: the store admits nothing
    // else for the meeting before it.
    if (holdsSaves()) co_await flushHeldSaves();
    if (!s.active) throw CoordinatorError::noSession();
    SessionRecord record = s.active->session;
    record.lastDurableCheckpoint = clock_.now();
    const SessionID sessionID = record.id;
    const Date durable = record.lastDurableCheckpoint;
    // Named first: a braced temporary inside a co_await expression is a g++ 12 trap.
    SessionCheckpoint checkpoint{std::move(record), std::move(generations), std::move(segments), std::move(gaps),
                                 std::nullopt};
    co_await captureSave(std::move(checkpoint), nullptr);
    if (s.active && s.active->session.id == sessionID) s.active->session.lastDurableCheckpoint = durable;
}

asio::awaitable<void> SessionCoordinator::completeDurably(UUID token, SessionID sessionID) {
    State& s = *state_;
    MutationGuard guard = co_await acquireMutation();
    check(token, sessionID);
    if (!s.active || s.active->session.state != SessionState::stopping) throw CoordinatorError::invalidState();
    SessionRecord record = s.active->session;
    record.state = SessionState::completed;
    record.endedAt = clock_.now();
    record.lastDurableCheckpoint = clock_.now();
    s.raiseToSentRevision(record); // kept as sent: a later try sends this very checkpoint again
    const SessionRecord completed = record;
    SessionCheckpoint checkpoint{std::move(record), s.active->generations.items(), {}, s.active->gaps.items(),
                                 std::nullopt};
    // What storage could not take yet goes first; while it cannot be
    // reached the stop waits for it, as long as an outage may last.
    co_await saveEndWaitingForStorage(token, sessionID, std::move(checkpoint));
    // The meeting becomes completed in memory only once the store accepted it.
    check(token, sessionID);
    if (s.active) {
        s.active->session.state = SessionState::completed;
        s.active->session.endedAt = completed.endedAt;
        s.active->session.lastDurableCheckpoint = completed.lastDurableCheckpoint;
    }
    guard.release();
}

} // namespace nimbra
