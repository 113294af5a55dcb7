// Durable writes of request records: the delivery check every flight step
// passes, the per-flight streaming checkpoint writer (newest wins, one write
// at a time, spaced under a rollout profile), and the write step that names
// the revision it expects and adopts only what the store acknowledged.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <limits>

#include "application/assistant/AssistantCheckpointWaiting.hpp"
#include "application/assistant/AssistantCoordinator.hpp"
#include "application/assistant/AssistantStoreOperation.hpp"
#include "application/context/AssistantRecordPolicy.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "application/workgate/AssistantCoordinatorError.hpp"
#include "application/workgate/AssistantWorkError.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {

namespace {

// Whether the encoded record fits `cap`. Encoding a long answer costs as much
// as the answer at every checkpoint; the record without its text and one pass
// over the text tell the same when it fits with room, and a text that is not
// UTF-8 is left to the full encode to refuse.
bool withinRecordCap(AssistantRequestRecord& record, std::size_t cap) {
    if (const std::optional<std::size_t> text = json::escapedLength(record.outputText)) {
        // The text is moved aside, not copied, so measuring needs no second buffer. The caller
        // goes on to write this same record, so both the throwing and the normal path must put the
        // text back.
        std::string kept = std::move(record.outputText);
        record.outputText.clear();
        std::size_t bare = 0;
        try {
            bare = AssistantRecordPolicy::encode(record).size();
        } catch (...) {
            record.outputText = std::move(kept);
            throw;
        }
        // The bare size is compared first because the sizes are unsigned and `cap - bare` would
        // wrap if it were larger. With a cap of 1000 and a bare size of 300, an escaped text of
        // 700 passes here, while 701 goes on to the full encode.
        record.outputText = std::move(kept);
        // The pass counts a slash as escaped: near the cap, the encode decides.
        if (bare <= cap && *text <= cap - bare) return true;
    }
    return AssistantRecordPolicy::encode(record).size() <= cap;
}

// A write stores `expected + 1`, which would wrap to 0 from this value, so both checkpoint writers
// refuse to start from it.
constexpr std::uint64_t lastRevision = std::numeric_limits<std::uint64_t>::max();

[[noreturn]] void storageFailure() { throw AssistantProviderFailure(AssistantFailureCode::storage); }

} // namespace

// ---- Delivery ------------------------------------------------------------------------------

AssistantCoordinator::Flight* AssistantCoordinator::liveFlight(const AssistantRequestIdentity& identity,
                                                               const UUID& token) {
    // The identity alone is not enough: a step that resumes with the token of an earlier flight
    // gets null, not the state of its successor. The pointer leads into the flights container, so
    // look it up again after a suspension.
    auto found = state_.flights.find(identity);
    if (found == state_.flights.end() || found->second.token != token) return nullptr;
    return &found->second;
}

// Returns quietly only when the flight may go on. A missing or replaced flight, a cancelled one
// and a deleted owner all throw the same CancellationError, so the calling step unwinds one way
// for each.
void AssistantCoordinator::requireDelivery(const AssistantRequestIdentity& identity, const UUID& token) {
    const Flight* flight = liveFlight(identity, token);
    if (flight == nullptr || flight->cancelled || flight->cancellation.isCancelled()) throw CancellationError();
    if (state_.deletedOwners.contains(flight->owner)) throw CancellationError();
    const auto& command = flight->command;
    const auto& ownership = command->ownership();
    ownership->gate()->validatePrimaryContinuation(flight->writer->lease(), command->admission(),
                                                   command->admission().activity(), command->identity());
    // A cancel can also be known to the work gate alone, so the flight's own flags do not settle
    // the question.
    if (workGate_->observeAssistantCancel(ownership->permit())) throw CancellationError();
    if (flight->streamingCheckpointError) std::rethrow_exception(flight->streamingCheckpointError);
}

// A missing record throws instead of giving null. The caller shares ownership, so what it holds
// stays alive even if the map entry is replaced or removed.
std::shared_ptr<const AssistantRequestRecord> AssistantCoordinator::current(
    const AssistantRequestIdentity& identity) const {
    auto found = state_.records.find(identity);
    if (found == state_.records.end()) throw AssistantCoordinatorError::requestUnavailable();
    return found->second;
}

// ---- Streaming checkpoints ---------------------------------------------------------------------

void AssistantCoordinator::enqueueStreamingCheckpoint(std::shared_ptr<const AssistantRequestRecord> record,
                                                      const UUID& token) {
    // Taken before the record is moved into the flight below; the writer's closure needs it as
    // well.
    const AssistantRequestIdentity identity = record->identity();
    Flight* flight = liveFlight(identity, token);
    if (flight == nullptr || flight->cancelled || flight->streamingCheckpointError ||
        state_.deletedOwners.contains(flight->owner)) {
        return;
    }
    // Replaces a record still waiting. If A is being written while B and then C arrive, B is
    // dropped and C is written next.
    flight->pendingStreamingCheckpoint = std::move(record);
    // A valid task means the writer loop is still running and will find the new record in its next
    // round. This holds because the loop does not suspend between its last look at the pending
    // record and clearing this handle.
    if (flight->streamingCheckpointTask.isValid()) return;
    // Keeps the coordinator alive until the writer has ended, even if nobody else holds it.
    auto self = shared_from_this();
    auto persist = [self, identity, token](CancellationToken) -> boost::asio::awaitable<void> {
        co_await self->persistStreamingCheckpoints(identity, token);
    };
    // The writer reads and changes flights and records, so it runs on the strand, unlike the
    // delay, which runs on the plain executor.
    flight->streamingCheckpointTask = spawnTask(strand(), CancellationToken{}, std::move(persist));
}

boost::asio::awaitable<void> AssistantCoordinator::persistStreamingCheckpoints(AssistantRequestIdentity identity,
                                                                               UUID token) {
    std::exception_ptr failure;
    try {
        while (true) {
            // Looked up afresh each round, because the wait and the write both suspend and the
            // flight may have ended or been replaced meanwhile.
            Flight* flight = liveFlight(identity, token);
            if (flight == nullptr || !flight->pendingStreamingCheckpoint || flight->cancelled ||
                state_.deletedOwners.contains(flight->owner)) {
                break;
            }
            // Writes start at least a second apart under a rollout profile;
            // the first one never waits.
            if (testingRecordingReliability_ && flight->lastStreamingCheckpointStart) {
                const std::uint64_t now = clock_.monotonicMicroseconds();
                const std::uint64_t start = *flight->lastStreamingCheckpointStart;
                // A clock reading behind the start counts as no time elapsed, since the unsigned
                // difference would wrap. With a spacing of 1,000,000, a start at 5,000,000 and now
                // at 5,300,000, 300,000 have elapsed and the wait is 700,000.
                const std::uint64_t elapsed = now >= start ? now - start : 0;
                if (elapsed < checkpointSpacingMicroseconds) {
                    // The record stays pending during the wait, so newer text that arrives
                    // meanwhile is what gets written afterwards.
                    const bool goOn =
                        co_await waitForStreamingCheckpoint(identity, token, checkpointSpacingMicroseconds - elapsed);
                    if (!goOn) break;
                    continue; // every check again, and a new elapsed time
                }
            }
            std::shared_ptr<const AssistantRequestRecord> taken = std::move(flight->pendingStreamingCheckpoint);
            // Emptied before the write starts, so a record found here in the next round must have
            // been queued since.
            flight->pendingStreamingCheckpoint.reset();
            // Stamped before the write, so the write's own duration counts towards the spacing:
            // after one of 400,000 microseconds, 600,000 remain.
            if (testingRecordingReliability_) flight->lastStreamingCheckpointStart = clock_.monotonicMicroseconds();
            if (flight->durableRevision == lastRevision) storageFailure();
            const std::uint64_t expected = flight->durableRevision;
            // A private copy: it takes its own revision and date, and growth of the live record
            // cannot alter what is sent and later compared with the store's answer.
            AssistantRequestRecord written = *taken;
            taken.reset(); // the live record grows in place during the write
            // With a durable revision of 4 this writes 5 and tells the store to expect 4. The
            // flight moves to 5 only after the acknowledgement, so a failed write leaves it at 4.
            written.revision = expected + 1;
            written.updatedAt = clock_.now();
            if (!withinRecordCap(written, maximumRecordBytes)) throw AssistantCoordinatorError::editLimit();
            if (!scopedRepository_) throw AssistantWorkError(AssistantWorkError::Code::incompatibleGate);
            const AssistantRequestRecord stored = co_await sendWrite(
                written, AssistantStoreWriteMode::checkpoint(expected), flight->command, flight->writer->lease());
            // Others ran during the write: adopt it only for this very flight.
            flight = liveFlight(identity, token);
            if (flight == nullptr || state_.deletedOwners.contains(flight->owner)) break;
            // Adopted even if the flight was cancelled during the write: the store already holds
            // this revision, and a later checkpoint must name it as the expected one.
            flight->durableRevision = stored.revision;
            // The live record may have grown meanwhile: only its revision
            // and date follow the store.
            const bool held = changeRecord(identity, [&](AssistantRequestRecord& live) {
                live.revision = stored.revision;
                live.updatedAt = stored.updatedAt;
            });
            if (held) publish();
        }
    } catch (...) {
        // Kept instead of handled here, so that a failed and a normal end share the cleanup below.
        failure = std::current_exception();
    }
    Flight* flight = liveFlight(identity, token);
    if (failure && flight != nullptr) {
        // The flight meets the failure at its next delivery check.
        flight->streamingCheckpointError = failure;
        // Nothing is left to write, and enqueueing refuses further records once the error is set,
        // so no new writer starts for this flight.
        flight->pendingStreamingCheckpoint.reset();
        flight->cancellation.cancel();
    }
    // Lets the next enqueued record start a new writer. If the token no longer matches, the handle
    // belongs to another flight and is left alone.
    if (flight != nullptr) flight->streamingCheckpointTask = Task<void>{};
}

// Gives true after a full wait and false when the wait was stopped on purpose or the flight is
// gone; another failure is thrown and becomes the writer's own.
boost::asio::awaitable<bool> AssistantCoordinator::waitForStreamingCheckpoint(AssistantRequestIdentity identity,
                                                                              UUID token, std::uint64_t microseconds) {
    const UUID id = UUID::random();
    auto wait = [clock = clock_, microseconds](CancellationToken cancellation) -> boost::asio::awaitable<void> {
        co_await AssistantCheckpointWaiting::waitForCheckpoint(clock, microseconds, std::move(cancellation));
    };
    // Off the actor: the wait touches no coordinator state.
    Task<void> delay = spawnTask(executor_, CancellationToken{}, std::move(wait));
    // Listed so that a drain can cancel the wait instead of sitting through it.
    if (auto found = state_.flights.find(identity); found != state_.flights.end()) {
        found->second.streamingCheckpointDelay = Flight::Delay{id, delay};
    }
    std::exception_ptr failure;
    try {
        co_await delay.join();
    } catch (...) {
        failure = std::current_exception();
    }
    if (auto found = state_.flights.find(identity); found != state_.flights.end()) {
        auto& running = found->second.streamingCheckpointDelay;
        // The id guards against clearing a later delay registered under the same identity.
        if (running && running->id == id) running.reset();
    }
    // True says only that the time has passed; the writer loop repeats its checks on the flight
    // before it writes.
    if (!failure) co_return true;
    const Flight* flight = liveFlight(identity, token);
    if (flight == nullptr) co_return false;
    // A drain or an ending flight stopped the wait: nothing to report.
    if (flight->cancelled || flight->completing || !flight->pendingStreamingCheckpoint ||
        state_.deletedOwners.contains(flight->owner)) {
        co_return false;
    }
    std::rethrow_exception(failure);
}

// When discarding, the waiting record is dropped and the delay cut short, so the writer ends
// early. Otherwise the writer first works off what is pending, including its spacing wait. A write
// under way is awaited in both cases.
boost::asio::awaitable<void> AssistantCoordinator::drainStreamingCheckpoint(AssistantRequestIdentity identity,
                                                                            bool discardPending) {
    auto found = state_.flights.find(identity);
    if (found == state_.flights.end()) co_return;
    if (discardPending) {
        // Cleared before the delay is cancelled: the interrupted wait takes an empty pending
        // record as a deliberate stop and does not report a failure.
        found->second.pendingStreamingCheckpoint.reset();
        if (testingRecordingReliability_ && found->second.streamingCheckpointDelay) {
            // A copy of the handle, because the waiting coroutine clears the flight's entry while
            // this one is still joining.
            Task<void> delay = found->second.streamingCheckpointDelay->task;
            delay.cancel();
            try {
                co_await delay.join();
            } catch (...) {
            }
        }
    }
    // The join above may have suspended, so the earlier iterator is not relied on.
    found = state_.flights.find(identity);
    if (found == state_.flights.end() || !found->second.streamingCheckpointTask.isValid()) co_return;
    Task<void> writer = found->second.streamingCheckpointTask;
    try {
        co_await writer.join();
    } catch (...) {
    }
}

// ---- Durable writes --------------------------------------------------------------------------

boost::asio::awaitable<AssistantRequestRecord> AssistantCoordinator::sendWrite(AssistantRequestRecord record,
                                                                             AssistantStoreWriteMode mode,
                                                                             PreparedAssistantCommand::Pointer command,
                                                                             ApplicationWorkLease root) {
    FinishingStoreOperation write{AssistantStoreOperation::write(
        AssistantWritePayload{AssistantWritePayload::Request{record, mode}}, command, root)};
    const std::shared_ptr<AssistantWriteIssue> issue = write.operation->issue();
    // Listed before the store is asked, so an unconfirmed write can be repaired.
    if (issue) state_.issues.insert_or_assign(issue->id(), issue);
    const CancellationToken storeCalls; // a write under way is never cut short
    AssistantRequestRecord stored = co_await scopedRepository_->executeAssistantWrite(write.operation, storeCalls);
    // A returned record alone does not count as stored; the operation's issue must exist and be
    // resolved. When this throws, the issue remains listed.
    if (!issue || issue->isUnresolved()) throw AssistantWorkError(AssistantWorkError::Code::receiverNotAcknowledged);
    // The whole record must come back equal, revision and date included, so callers adopt exactly
    // what they sent.
    if (!(stored == record)) throw AssistantRepositoryError::invalidRecord();
    co_return stored;
}

boost::asio::awaitable<void> AssistantCoordinator::checkpoint(AssistantRequestRecord record, std::uint64_t expected,
                                                              bool refreshOwner) {
    auto found = state_.flights.find(record.identity());
    if (found == state_.flights.end()) throw AssistantCoordinatorError::requestUnavailable();
    // Command and lease are copied out of the flight, so the write does not depend on the flight
    // still being listed when it resumes.
    PreparedAssistantCommand::Pointer command = found->second.command;
    const ApplicationWorkLease root = found->second.writer->lease();
    (void)co_await writeCheckpoint(std::move(record), expected, std::move(command), root, refreshOwner);
}

boost::asio::awaitable<AssistantRequestRecord> AssistantCoordinator::writeCheckpoint(
    AssistantRequestRecord record, std::uint64_t expected, PreparedAssistantCommand::Pointer command,
    ApplicationWorkLease root, bool refreshOwner) {
    const AssistantRequestIdentity identity = record.identity();
    const AssistantOwner owner = record.owner();
    // Refused before the store is asked, so neither a wrapped revision nor a record for a deleted
    // owner is sent.
    if (expected == lastRevision || state_.deletedOwners.contains(owner)) storageFailure();
    record.revision = expected + 1;
    record.updatedAt = clock_.now();
    if (AssistantRecordPolicy::encode(record).size() > maximumRecordBytes) throw AssistantCoordinatorError::editLimit();
    if (!scopedRepository_) throw AssistantWorkError(AssistantWorkError::Code::incompatibleGate);
    AssistantRequestRecord stored =
        co_await sendWrite(record, AssistantStoreWriteMode::checkpoint(expected), command, root);
    // The owner may have been deleted during the write; throwing here keeps the record from
    // reappearing in memory.
    if (state_.deletedOwners.contains(owner)) throw AssistantCoordinatorError::sessionUnavailable();
    // The whole stored record replaces the one in memory, whereas the streaming writer carries
    // over only revision and date.
    storeRecord(stored);
    // The command and lease came as arguments, so a missing flight is no error here; there is just
    // no revision to move on.
    if (auto found = state_.flights.find(identity); found != state_.flights.end()) {
        found->second.durableRevision = stored.revision;
    }
    if (refreshOwner) {
        try {
            (void)co_await refreshProjection(owner, command, root);
        } catch (...) {
            // The write is done; only the projection stays as it was.
        }
    }
    publish();
    co_return stored;
}

boost::asio::awaitable<AssistantStoreReadResult> AssistantCoordinator::refreshProjection(
    AssistantOwner owner, PreparedAssistantCommand::Pointer command, ApplicationWorkLease root) {
    if (!scopedRepository_) throw AssistantWorkError(AssistantWorkError::Code::incompatibleGate);
    AssistantStoreReadResult result;
    {
        FinishingStoreOperation read{AssistantStoreOperation::read(
            AssistantStoreReadPayload{AssistantStoreReadPayload::Context{owner}}, command, root)};
        const CancellationToken storeCalls;
        result = co_await scopedRepository_->executeAssistantRead(read.operation, storeCalls);
    }
    const bool meetingOwner = owner.kind() == AssistantOwnerKind::meeting;
    // A result of another kind than this owner's context read.
    if (result.request || !result.history.empty() || (meetingOwner ? result.conversation.has_value()
                                                                   : result.meeting.has_value())) {
        throw AssistantWorkError(AssistantWorkError::Code::invalidPurpose);
    }
    // The right kind of result is not enough: the parent must be present and carry this owner's
    // id, or it counts as missing.
    const bool found = meetingOwner
                           ? result.meeting && result.meeting->session.id.rawValue == owner.rawValue()
                           : result.conversation && result.conversation->conversation.id.rawValue == owner.rawValue();
    if (!found) throw AssistantRepositoryError::parentMissing();
    // If the owner was deleted during the read, the caller still gets the result, but no
    // projection is put back for that owner.
    if (!state_.deletedOwners.contains(owner)) {
        state_.projections.insert_or_assign(owner, result);
        publish();
    }
    co_return result;
}

} // namespace nimbra
