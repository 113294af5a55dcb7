// The background transcript writer: a bounded queue filled by the event path
// without waiting, and one writer task per generation that saves it in order.

#include "application/session/SessionCoordinatorState.hpp"
#include "application/workgate/CoordinatorError.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra {

namespace asio = boost::asio;

namespace {

constexpr std::string_view queueRefusedText =
    "Too much transcript is waiting to be saved. Recording was stopped; some recent words could not be confirmed "
    "saved.";

// Two absent identities count as equal and an absent one never equals a present one. Because the
// first test settles that both sides agree, *b is read only when both hold a value.
bool sameIdentity(const std::optional<CaptureIdentity>& a, const std::optional<CaptureIdentity>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

} // namespace

// Never suspends, so the checks, the push and the byte count form one step. The count test uses >=
// and the byte test uses >, so the queue may fill exactly to either limit: with a byte limit of
// 100 and 90 queued, a cost of 10 still fits and a cost of 11 is refused. An intent is also
// refused while the writer is closing or when it serves another identity than the current one.
void SessionCoordinator::enqueueCaptureIntent(PendingCaptureIntent intent) {
    State& s = *state_;
    const std::int64_t cost = intent.cost();
    const bool refused = s.transcriptWriterClosing || !sameIdentity(s.transcriptWriterIdentity, s.identity) ||
                         s.pendingCaptureIntents.size() >= maximumPendingIntents ||
                         s.pendingCaptureBytes + cost > maximumPendingBytes;
    if (refused) {
        // A refusal leaves the queue and its byte count untouched. The flag outlasts the
        // exception; startTranscriptWriter lowers it for the next writer.
        s.transcriptIngressClosed = true;
        throw CaptureFailure(std::string(queueRefusedText));
    }
    s.pendingCaptureIntents.push_back(std::move(intent));
    s.pendingCaptureBytes += cost;
    if (s.transcriptWriterWaiter) {
        // Copied out and cleared before the resume, so one waiter is resumed once and a writer
        // that goes back to waiting can store a new one without it being wiped here. The copy
        // wakes the same wait.
        OneShot<void> waiter = *s.transcriptWriterWaiter;
        s.transcriptWriterWaiter.reset();
        waiter.resume();
    }
}

// Needs a state without a writer task and with an empty queue, which is what
// finishTranscriptWriter leaves behind; otherwise it throws busy. The identity and flags are set
// before the task is spawned, because the writer loop ends at once if the stored identity is not
// its own.
void SessionCoordinator::startTranscriptWriter(const CaptureIdentity& identity, std::shared_ptr<CaptureOwnership> owner,
                                               std::shared_ptr<TranscriptWorkerLifetime> lifetime) {
    State& s = *state_;
    if (s.transcriptWriter || !s.pendingCaptureIntents.empty()) throw CoordinatorError::busy();
    s.transcriptWriterIdentity = identity;
    s.transcriptWriterClosing = false;
    s.transcriptIngressClosed = false;
    s.transcriptWriterError = nullptr;
    // Off the strand; it enters the coordinator for its loop and holds it
    // only while there (its wait keeps the coordinator alive until a finish).
    auto body = [weak = weak_from_this(), lifetime, identity, owner](CancellationToken) -> asio::awaitable<void> {
        if (std::shared_ptr<SessionCoordinator> self = weak.lock()) {
            std::exception_ptr failure;
            try {
                co_await callOnActor(self->strand(), self, &SessionCoordinator::writePendingCaptureIntents, identity,
                                     owner);
            } catch (...) {
                // A handler cannot contain co_await, so the exception is kept and reported to the
                // coordinator after the catch block.
                failure = std::current_exception();
            }
            if (failure) {
                co_await callOnActor(self->strand(), self, &SessionCoordinator::transcriptWriterFailed, failure,
                                     identity);
            }
        }
        // Placed after the block so that self is gone by then, and so that a coordinator which no
        // longer exists still leads to the release.
        lifetime->release();
    };
    s.transcriptWriter = spawnTask(executor_, CancellationToken(), std::move(body));
}

asio::awaitable<void> SessionCoordinator::writePendingCaptureIntents(CaptureIdentity identity,
                                                                     std::shared_ptr<CaptureOwnership> owner) {
    State& s = *state_;
    // The identity is tested again on every pass, since each save and each wait suspends. A failed
    // save leaves the loop as an exception, which the task body hands to transcriptWriterFailed.
    while (s.transcriptWriterIdentity && *s.transcriptWriterIdentity == identity) {
        if (!s.pendingCaptureIntents.empty()) {
            if (switches_.batchedWrites) {
                co_await writeQueuedCaptureIntents(identity, owner);
            } else {
                co_await writeHeadIntent(identity, owner);
            }
            continue;
        }
        // Tested only once the queue is empty, so closing drains instead of dropping: with three
        // intents queued at that moment, all three are saved before the writer returns.
        if (s.transcriptWriterClosing) co_return;
        // Made and stored in the same strand step that found the queue
        // empty, so no wake-up can be lost.
        OneShot<void> waiter;
        s.transcriptWriterWaiter = waiter;
        co_await waiter.wait();
        // The wait may end away from the strand, and the loop condition reads shared state next.
        co_await reenter();
    }
}

asio::awaitable<void> SessionCoordinator::writeHeadIntent(const CaptureIdentity& identity,
                                                          const std::shared_ptr<CaptureOwnership>& owner) {
    State& s = *state_;
    // A copy, because the queue can change while this coroutine is suspended in the lock or the
    // save.
    const PendingCaptureIntent item = s.pendingCaptureIntents.front(); // stays queued until saved
    MutationGuard guard = co_await acquireMutation();
    // Tested after the lock and again after the save, as the generation or its owner may be
    // replaced during either wait. The owner is compared by pointer, so an equal but different
    // object does not pass.
    const auto guardsHold = [&] {
        return s.identity && *s.identity == identity && s.captureOwner.get() == owner.get();
    };
    // Stopping is accepted besides recording so that the queue can still drain while the meeting
    // ends. Any other state cancels before anything is sent.
    if (!guardsHold() || !s.active || s.active->session.id != identity.sessionID ||
        (s.active->session.state != SessionState::recording && s.active->session.state != SessionState::stopping)) {
        throw CoordinatorError::cancelled();
    }
    SessionRecord record = s.active->session;
    record.lastDurableCheckpoint = clock_.now();
    std::vector<TranscriptSegment> segments;
    std::vector<CoverageGap> gaps;
    if (item.isTranscript()) {
        // Only a transcript segment moves the transcript revision; a gap is saved under the
        // revision the record already has.
        record.transcriptRevision = s.revisionAdding(record, 1);
        segments.push_back(item.segment());
    } else {
        gaps.push_back(item.gap());
    }
    const SessionRecord saved = record;
    SessionCheckpoint checkpoint{std::move(record), {}, std::move(segments), std::move(gaps), std::nullopt};
    // Memory is changed only after this returns, so the active meeting never lists a segment or
    // gap whose save failed. The empty generations list leaves the acknowledged generations as
    // they are.
    co_await writerSaveWaitingForStorage(std::move(checkpoint), owner, identity);
    if (!guardsHold()) throw CoordinatorError::cancelled();
    if (s.active) {
        if (item.isTranscript()) {
            s.active->segments.push_back(item.segment());
            // Just the revision and the checkpoint time are taken from the saved record; the other
            // fields of the live session stay as they are now.
            s.active->session.transcriptRevision = saved.transcriptRevision;
            auto& provisional = s.provisional;
            provisional.erase(std::remove_if(provisional.begin(), provisional.end(),
                                             [&](const TranscriptUpdate& u) { return u.id == item.segment().id; }),
                              provisional.end());
        } else {
            s.active->gaps.push_back(item.gap());
        }
        s.active->session.lastDurableCheckpoint = saved.lastDurableCheckpoint;
    }
    // The cost must be read before the erase destroys the front element. New intents join at the
    // back, so the front is still the one just saved.
    s.pendingCaptureBytes -= s.pendingCaptureIntents.front().cost();
    s.pendingCaptureIntents.erase(s.pendingCaptureIntents.begin());
    guard.release();
    publish();
}

// Saves the whole queue as one checkpoint under one lock, where writeHeadIntent needs a save per
// intent. If the save throws, nothing is removed from the queue or added to the meeting here.
asio::awaitable<void> SessionCoordinator::writeQueuedCaptureIntents(const CaptureIdentity& identity,
                                                                    const std::shared_ptr<CaptureOwnership>& owner) {
    State& s = *state_;
    MutationGuard guard = co_await acquireMutation();
    const auto guardsHold = [&] {
        return s.identity && *s.identity == identity && s.captureOwner.get() == owner.get();
    };
    if (!guardsHold() || !s.active || s.active->session.id != identity.sessionID ||
        (s.active->session.state != SessionState::recording && s.active->session.state != SessionState::stopping)) {
        throw CoordinatorError::cancelled();
    }
    // Everything queued at this moment; what arrives during the save waits
    // for the next batch.
    const std::size_t count = s.pendingCaptureIntents.size();
    std::vector<TranscriptSegment> segments;
    std::vector<CoverageGap> gaps;
    std::int64_t cost = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const PendingCaptureIntent& intent = s.pendingCaptureIntents[i];
        // Summed over this batch alone, so later arrivals stay counted. With costs 10, 20 and 30
        // in the batch and an intent of 5 arriving during the save, three entries and 60 bytes are
        // removed, which leaves one entry and 5 bytes.
        cost += intent.cost();
        if (intent.isTranscript()) {
            segments.push_back(intent.segment());
        } else {
            gaps.push_back(intent.gap());
        }
    }
    SessionRecord record = s.active->session;
    record.lastDurableCheckpoint = clock_.now();
    // Counts segments, not intents: two segments and one gap ask for a step of 2, and a batch of
    // gaps alone keeps the revision.
    if (!segments.empty()) record.transcriptRevision = s.revisionAdding(record, segments.size());
    const SessionRecord saved = record;
    // The segments and gaps are copied here, not moved, because both lists are read again after
    // the save.
    SessionCheckpoint checkpoint{std::move(record), {}, segments, gaps, std::nullopt};
    co_await writerSaveWaitingForStorage(std::move(checkpoint), owner, identity);
    if (!guardsHold()) throw CoordinatorError::cancelled();
    if (s.active) {
        auto& provisional = s.provisional;
        for (const TranscriptSegment& segment : segments) {
            s.active->segments.push_back(segment);
            provisional.erase(std::remove_if(provisional.begin(), provisional.end(),
                                             [&](const TranscriptUpdate& u) { return u.id == segment.id; }),
                              provisional.end());
        }
        for (const CoverageGap& gap : gaps) s.active->gaps.push_back(gap);
        if (!segments.empty()) s.active->session.transcriptRevision = saved.transcriptRevision;
        s.active->session.lastDurableCheckpoint = saved.lastDurableCheckpoint;
    }
    s.pendingCaptureIntents.erase(s.pendingCaptureIntents.begin(),
                                  s.pendingCaptureIntents.begin() + static_cast<std::ptrdiff_t>(count));
    s.pendingCaptureBytes -= cost;
    guard.release();
    publish();
}

// Drains and ends the writer, and returns its error instead of throwing it; null means no writer
// ran or none failed. Closing is set before the wake-up, otherwise a parked writer would find the
// queue empty and wait again, and the join would not end.
asio::awaitable<std::exception_ptr> SessionCoordinator::finishTranscriptWriter() {
    State& s = *state_;
    if (!switches_.backgroundWriter || !s.transcriptWriter) co_return nullptr;
    const std::optional<CaptureIdentity> remembered = s.transcriptWriterIdentity;
    s.transcriptWriterClosing = true;
    if (s.transcriptWriterWaiter) {
        OneShot<void> waiter = *s.transcriptWriterWaiter;
        s.transcriptWriterWaiter.reset();
        waiter.resume();
    }
    // A copy of the handle, so the join does not depend on the state field staying set during the
    // wait.
    Task<void> writer = *s.transcriptWriter;
    co_await writer.join();
    co_await reenter();
    std::exception_ptr error = s.transcriptWriterError;
    // If another identity took over during the join, the queue and handle belong to it and are
    // left alone. The error was read above because this block clears it.
    if (sameIdentity(s.transcriptWriterIdentity, remembered)) {
        s.transcriptWriter.reset();
        s.transcriptWriterIdentity.reset();
        s.pendingCaptureIntents.clear();
        s.pendingCaptureBytes = 0;
        s.transcriptWriterError = nullptr;
    }
    co_return error;
}

asio::awaitable<void> SessionCoordinator::transcriptWriterFailed(std::exception_ptr error, CaptureIdentity identity) {
    State& s = *state_;
    // A writer whose generation moved on ends quietly.
    if (!s.transcriptWriterIdentity || !(*s.transcriptWriterIdentity == identity)) co_return;
    if (!s.identity || !(*s.identity == identity)) co_return;
    // All of this is set before the interrupt below: further intents are refused, the unsaved ones
    // are dropped, and the error is ready for finishTranscriptWriter to return. The task handle
    // stays set until that call clears it.
    s.transcriptIngressClosed = true;
    s.transcriptWriterClosing = true;
    s.transcriptWriterError = error;
    s.pendingCaptureIntents.clear();
    s.pendingCaptureBytes = 0;
    // A pause under way stopped capture already and drains this writer: it
    // ends the meeting from where capture ended, however long the writer
    // waited for storage.
    if (s.operation == CoordinatorOperation::pausing) co_return;
    // No word is taken from here on: the meeting's capture ends here.
    co_await interrupt(error, nullptr, true, currentOffset());
}

} // namespace nimbra
