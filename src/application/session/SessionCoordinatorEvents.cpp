// Capture generations: opening one, the consumer task of its event stream,
// applying each event (inline with a save per final segment and gap, or
// queued for the background writer), and the end or failure of the stream.

#include <algorithm>

#include "application/session/SessionCoordinatorState.hpp"
#include "application/workgate/CoordinatorError.hpp"
#include "foundation/Text.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra {

namespace asio = boost::asio;

namespace {

constexpr std::string_view invalidSegmentText = "The transcription stream produced an invalid segment.";
constexpr std::string_view tooManyProvisionalText =
    "Too many provisional transcript segments accumulated. Capture was stopped.";
constexpr std::string_view streamEndedText =
    "The audio stream ended unexpectedly. Committed transcript remains available.";
constexpr std::string_view queueRefusedText =
    "Too much transcript is waiting to be saved. Recording was stopped; some recent words could not be confirmed "
    "saved.";

std::vector<TranscriptUpdate>::iterator findProvisional(std::vector<TranscriptUpdate>& provisional, SegmentID id) {
    return std::find_if(provisional.begin(), provisional.end(), [&](const TranscriptUpdate& u) { return u.id == id; });
}

void setProvisional(std::vector<TranscriptUpdate>& provisional, TranscriptUpdate update) {
    auto it = findProvisional(provisional, update.id);
    if (it != provisional.end()) {
        *it = std::move(update);
    } else {
        provisional.push_back(std::move(update));
    }
}

void removeProvisional(std::vector<TranscriptUpdate>& provisional, SegmentID id) {
    auto it = findProvisional(provisional, id);
    if (it != provisional.end()) provisional.erase(it);
}

void validateGap(const CoverageGap& gap, const CaptureIdentity& identity) {
    if (gap.sessionID != identity.sessionID || gap.startOffsetMicroseconds < 0 ||
        (gap.endOffsetMicroseconds && *gap.endOffsetMicroseconds < gap.startOffsetMicroseconds)) {
        throw RepositoryError(RepositoryError::Code::invalidCheckpoint);
    }
}

} // namespace

// --- Opening a generation ----------------------------------------------------------------

asio::awaitable<void> SessionCoordinator::beginGeneration(UUID token, std::shared_ptr<CaptureCall> call,
                                                          CancellationToken cancellation) {
    State& s = *state_;
    const auto ownership = call->command()->ownership();
    // Record the generation in memory.
    if (!s.active) throw CoordinatorError::noSession();
    const std::int64_t startOffset = currentOffset();
    const SessionID sessionID = s.active->session.id;
    const CaptureGenerationRecord record(GenerationID::make(), sessionID,
                                         static_cast<std::int64_t>(s.active->generations.size()), startOffset);
    s.active->generations.push_back(record);
    const CaptureIdentity identity{sessionID, record.id, startOffset};
    s.identity = identity;
    // A stream error recorded for an earlier generation's stop is stale now.
    s.deferredInterruption.reset();

    // Save it with every pause gap (the store merges them by id).
    std::vector<CoverageGap> pausedGaps;
    for (const CoverageGap& gap : s.active->gaps) {
        if (gap.reason == CoverageGapReason::paused) pausedGaps.push_back(gap);
    }
    {
        MutationGuard guard = co_await acquireMutation();
        std::vector<CaptureGenerationRecord> generations{record};
        co_await saveCheckpointOrHoldLocked(std::move(generations), std::move(pausedGaps));
    }

    // Open the native run and start capture.
    check(token, sessionID);
    cancellation.throwIfCancelled();
    requireNotStopped(*call, cancellation);
    auto run = ownership->makeRun(identity);
    auto operation = std::make_shared<NativeCaptureOperation>(NativeCaptureOperation::Kind::start, call, identity, run);
    std::optional<CaptureEventStream> stream;
    std::exception_ptr failure;
    if (scopedCapture_) {
        try {
            stream.emplace(co_await scopedCapture_->start(operation));
        } catch (...) {
            failure = std::current_exception();
        }
    } else {
        std::shared_ptr<NativeCaptureReceipt> receipt;
        try {
            receipt = operation->claimStart(*workGate_);
            stream.emplace(co_await capture_->start(receipt->configuration(), identity));
        } catch (...) {
            failure = std::current_exception();
        }
        if (receipt) receipt->finish();
    }
    co_await reenter();
    if (failure) std::rethrow_exception(failure);

    // A failure here releases the unread stream (its destructor):
    // whoever took over stops the capture.
    check(token, sessionID);
    requireNotStopped(*call, cancellation);
    s.active->session.state = SessionState::recording;
    s.sources.clear();
    for (AudioSourceKind source : s.active->session.configuration.sources) s.sources[source] = SourceHealth::running;

    // 15–17, before the "recording" save: from the moment the meeting records,
    //        everything the capture produces is read and applied, and a stop
    //        that arrives during that save joins this consumer as it would a
    //        running meeting's. Its events wait for the mutation lock.
    std::shared_ptr<CaptureCreditScope> credit = ownership->core()->borrow();
    std::shared_ptr<TranscriptWorkerLifetime> lifetime;
    if (switches_.backgroundWriter) {
        lifetime = std::make_shared<TranscriptWorkerLifetime>(credit, 2);
        try {
            startTranscriptWriter(identity, ownership, lifetime);
        } catch (...) {
            lifetime->release();
            lifetime->release();
            throw;
        }
    }
    startConsumer(std::move(*stream), identity, std::move(credit), std::move(lifetime));

    // The checkpoint is saved, or held, under the mutation lock.
    {
        MutationGuard guard = co_await acquireMutation();
        co_await saveCheckpointOrHoldLocked(std::vector<CaptureGenerationRecord>(), std::vector<CoverageGap>());
    }
    check(token, sessionID);
    requireNotStopped(*call, cancellation);
    s.operation = CoordinatorOperation::idle;
    publish();
}

void SessionCoordinator::startConsumer(CaptureEventStream stream, CaptureIdentity identity,
                                       std::shared_ptr<CaptureCreditScope> credit,
                                       std::shared_ptr<TranscriptWorkerLifetime> lifetime) {
    // Off the strand, holding the coordinator weakly; one entry per event,
    // awaited before the next is read.
    auto events = std::make_shared<CaptureEventStream>(std::move(stream));
    auto body = [weak = weak_from_this(), events, identity, lifetime,
                 credit](CancellationToken) -> asio::awaitable<void> {
        std::exception_ptr failure;
        for (;;) {
            std::optional<CaptureEvent> event;
            try {
                event = co_await events->next();
            } catch (...) {
                failure = std::current_exception();
                break;
            }
            if (!event) break;
            std::shared_ptr<SessionCoordinator> self = weak.lock();
            if (!self) continue; // drain without applying
            try {
                co_await callOnActor(self->strand(), self, &SessionCoordinator::receive, std::move(*event), identity);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) break;
        }
        if (std::shared_ptr<SessionCoordinator> self = weak.lock()) {
            if (failure) {
                co_await callOnActor(self->strand(), self, &SessionCoordinator::streamFailed, failure, identity);
            } else {
                co_await callOnActor(self->strand(), self, &SessionCoordinator::streamEnded, identity);
            }
        }
        if (lifetime) {
            lifetime->release();
        } else {
            credit->returned();
        }
    };
    // An earlier generation's handle is replaced, not cancelled.
    state_->consumer = spawnTask(executor_, CancellationToken(), std::move(body));
    state_->consumerIdentity = identity;
}

// --- Applying events -------------------------------------------------------------------------

bool SessionCoordinator::eventIsCurrent(const CaptureIdentity& identity) const {
    const State& s = *state_;
    return s.identity && *s.identity == identity && s.active && s.active->session.id == identity.sessionID &&
           (s.active->session.state == SessionState::recording || s.active->session.state == SessionState::stopping);
}

void SessionCoordinator::validateUpdate(const TranscriptUpdate& update, const CaptureIdentity& identity) const {
    const State& s = *state_;
    const bool valid = update.identity == identity && s.active->session.configuration.sources.contains(update.source) &&
                       update.startOffsetMicroseconds >= identity.startOffsetMicroseconds &&
                       update.endOffsetMicroseconds >= update.startOffsetMicroseconds &&
                       update.text.size() <= maximumSegmentTextBytes;
    if (!valid) throw CaptureFailure(std::string(invalidSegmentText));
}

namespace {

TranscriptSegment segmentOf(const TranscriptUpdate& update, const CaptureIdentity& identity, Date finalizedAt) {
    TranscriptSegment segment;
    segment.id = update.id;
    segment.sessionID = identity.sessionID;
    segment.generationID = identity.generationID;
    segment.source = update.source;
    segment.startOffsetMicroseconds = update.startOffsetMicroseconds;
    segment.endOffsetMicroseconds = update.endOffsetMicroseconds;
    segment.recognizedText = update.text;
    segment.finalizedAt = finalizedAt;
    return segment;
}

CaptureFailure unavailableSource(AudioSourceKind source) {
    return CaptureFailure(std::string(displayName(source)) + " became unavailable. The meeting was interrupted.");
}

} // namespace

asio::awaitable<void> SessionCoordinator::receive(CaptureEvent event, CaptureIdentity identity) {
    State& s = *state_;
    if (switches_.backgroundWriter) {
        receiveWithoutTranscriptSaveWait(event, identity);
        co_return;
    }
    // Inline: one event at a time under the lock, saves included.
    MutationGuard guard = co_await acquireMutation();
    if (!eventIsCurrent(identity)) co_return;
    switch (event.kind()) {
    case CaptureEvent::Kind::source: {
        const auto& change = event.sourceChange();
        if (!s.active->session.configuration.sources.contains(change.source)) co_return;
        s.sources[change.source] = change.health;
        if (change.health == SourceHealth::unavailable) throw unavailableSource(change.source);
        publish();
        co_return;
    }
    case CaptureEvent::Kind::gap: {
        const CoverageGap& gap = event.coverageGap();
        validateGap(gap, identity);
        // While storage cannot be reached the gap waits with what is held.
        if (holdsSaves()) {
            holdGap(gap, std::nullopt, {});
            publish();
            requireHeldWithinLimits();
            co_return;
        }
        SessionRecord record = s.active->session;
        s.raiseToSentRevision(record); // kept as sent: a later try sends this very checkpoint again
        record.lastDurableCheckpoint = clock_.now();
        const Date durable = record.lastDurableCheckpoint;
        SessionCheckpoint checkpoint{std::move(record), {}, {}, {gap}, std::nullopt};
        PendingCaptureIntent item{gap};
        const bool landed = co_await saveEventOrHold(std::move(checkpoint), identity, std::move(item));
        if (!landed) co_return;
        if (eventIsCurrent(identity)) {
            s.active->gaps.push_back(gap);
            s.active->session.lastDurableCheckpoint = durable;
            publish();
        }
        co_return;
    }
    case CaptureEvent::Kind::transcript: break;
    }
    const TranscriptUpdate& update = event.transcriptUpdate();
    validateUpdate(update, identity);
    if (s.activeHasSegment(update.id)) co_return; // already final
    if (!update.isFinal) {
        if (findProvisional(s.provisional, update.id) == s.provisional.end() &&
            s.provisional.size() >= maximumProvisionalSegments) {
            throw CaptureFailure(std::string(tooManyProvisionalText));
        }
        setProvisional(s.provisional, update);
        publish();
        co_return;
    }
    // The final save: the live text stays visible until its segment is
    // saved when transcript freshness is on, else it goes at once.
    if (!switches_.transcriptFreshness) removeProvisional(s.provisional, update.id);
    TranscriptSegment segment = segmentOf(update, identity, clock_.now());
    // While storage cannot be reached the final is shown and kept, and sent
    // after what is held.
    if (holdsSaves()) {
        removeProvisional(s.provisional, update.id);
        holdSegment(std::move(segment), std::nullopt, {});
        publish();
        requireHeldWithinLimits();
        co_return;
    }
    SessionRecord record = s.active->session;
    record.transcriptRevision = s.revisionAdding(record, 1);
    record.lastDurableCheckpoint = clock_.now();
    const SessionRecord saved = record;
    SessionCheckpoint checkpoint{std::move(record), {}, {segment}, {}, std::nullopt};
    PendingCaptureIntent item{segment};
    const bool landed = co_await saveEventOrHold(std::move(checkpoint), identity, std::move(item));
    if (!landed || !eventIsCurrent(identity)) co_return;
    if (switches_.transcriptFreshness) removeProvisional(s.provisional, update.id);
    s.active->segments.push_back(std::move(segment));
    s.active->session.transcriptRevision = saved.transcriptRevision;
    s.active->session.lastDurableCheckpoint = saved.lastDurableCheckpoint;
    publish();
}

asio::awaitable<bool> SessionCoordinator::saveEventOrHold(SessionCheckpoint checkpoint, CaptureIdentity identity,
                                                          PendingCaptureIntent item) {
    State& s = *state_;
    const auto before = captureIssueMarks();
    std::exception_ptr failure;
    std::shared_ptr<SaveFlight> slow;
    try {
        slow = co_await captureSaveUnlessSlow(checkpoint);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!slow && !failure) co_return true;
    if (slow) {
        // Storage is slow to answer: what the event carries shows now and
        // waits with its save, which goes on; the meeting's events go on.
        if (!eventIsCurrent(identity)) co_return false;
        holdSlowSave(slow, before);
    } else {
        holdUnreachableSave(failure, eventIsCurrent(identity), std::move(checkpoint), before);
    }
    // Shown as final at once: it was recognised, and it is kept until saved.
    if (item.isTranscript()) {
        removeProvisional(s.provisional, item.segment().id);
        s.active->segments.push_back(item.segment());
    } else {
        s.active->gaps.push_back(item.gap());
    }
    publish();
    co_return false;
}

void SessionCoordinator::receiveWithoutTranscriptSaveWait(const CaptureEvent& event, const CaptureIdentity& identity) {
    State& s = *state_;
    if (s.transcriptIngressClosed || !eventIsCurrent(identity)) return;
    switch (event.kind()) {
    case CaptureEvent::Kind::source: {
        const auto& change = event.sourceChange();
        if (!s.active->session.configuration.sources.contains(change.source)) return;
        s.sources[change.source] = change.health;
        if (change.health == SourceHealth::unavailable) {
            s.transcriptIngressClosed = true;
            throw unavailableSource(change.source);
        }
        publish();
        return;
    }
    case CaptureEvent::Kind::gap: {
        const CoverageGap& gap = event.coverageGap();
        validateGap(gap, identity);
        const auto sameID = [&](const CoverageGap& g) { return g.id == gap.id; };
        const bool known = std::any_of(s.active->gaps.begin(), s.active->gaps.end(), sameID) ||
                           std::any_of(s.pendingCaptureIntents.begin(), s.pendingCaptureIntents.end(),
                                       [&](const PendingCaptureIntent& i) { return !i.isTranscript() && sameID(i.gap()); });
        if (known) return;
        enqueueCaptureIntent(PendingCaptureIntent{gap});
        publish();
        return;
    }
    case CaptureEvent::Kind::transcript: break;
    }
    const TranscriptUpdate& update = event.transcriptUpdate();
    validateUpdate(update, identity);
    const bool queued = std::any_of(s.pendingCaptureIntents.begin(), s.pendingCaptureIntents.end(),
                                    [&](const PendingCaptureIntent& i) {
                                        return i.isTranscript() && i.segment().id == update.id;
                                    });
    if (queued || s.activeHasSegment(update.id)) return;
    if (findProvisional(s.provisional, update.id) == s.provisional.end() &&
        s.provisional.size() >= maximumProvisionalSegments) {
        s.transcriptIngressClosed = true;
        throw CaptureFailure(std::string(queueRefusedText));
    }
    if (!update.isFinal) {
        setProvisional(s.provisional, update);
        publish();
        return;
    }
    enqueueCaptureIntent(PendingCaptureIntent{segmentOf(update, identity, clock_.now())});
    // Shown as provisional until the writer has saved it.
    TranscriptUpdate shown = update;
    shown.isFinal = false;
    shown.identity = identity;
    setProvisional(s.provisional, std::move(shown));
    publish();
}

// --- End and failure of a stream -----------------------------------------------------------------

asio::awaitable<void> SessionCoordinator::streamEnded(CaptureIdentity identity) {
    const State& s = *state_;
    if (!s.identity || !(*s.identity == identity)) co_return;
    // While a command runs, the end of the stream is expected; but not while
    // a start saves its meeting as recording: nothing asked the capture to end.
    const bool startSavingRecording =
        s.operation == CoordinatorOperation::preparing && s.active && s.active->session.state == SessionState::recording;
    if (s.operation != CoordinatorOperation::idle && !startSavingRecording) co_return;
    if (!s.active || s.active->session.state != SessionState::recording) co_return;
    co_await interrupt(std::make_exception_ptr(CaptureFailure(std::string(streamEndedText))), nullptr, false);
}

asio::awaitable<void> SessionCoordinator::streamFailed(std::exception_ptr error, CaptureIdentity identity) {
    const State& s = *state_;
    if (!s.identity || !(*s.identity == identity)) co_return;
    co_await interrupt(error, nullptr, false);
}

} // namespace nimbra
