#pragma once

// The session coordinator's private state and nested types. Included only by
// the coordinator's own source files.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "application/session/SessionCoordinator.hpp"
#include "foundation/async/AsyncFifoMutex.hpp"
#include "foundation/async/OneShot.hpp"
#include "foundation/async/Task.hpp"

namespace nimbra {

// Whose capture preparation is in flight: a lifecycle command's (start or
// resume of that meeting) or the audio setup page's.
struct SessionCoordinator::PreparationPurpose {
    struct Lifecycle {
        UUID commandToken;
        SessionID sessionID;
    };
    std::optional<Lifecycle> lifecycle; // none: setup

    static PreparationPurpose setup() { return {}; }
    static PreparationPurpose forLifecycle(UUID token, SessionID sessionID) { return {Lifecycle{token, sessionID}}; }
};

// One queued save of the background writer.
struct SessionCoordinator::PendingCaptureIntent {
    std::variant<TranscriptSegment, CoverageGap> item;

    bool isTranscript() const noexcept { return std::holds_alternative<TranscriptSegment>(item); }
    const TranscriptSegment& segment() const { return std::get<TranscriptSegment>(item); }
    const CoverageGap& gap() const { return std::get<CoverageGap>(item); }
    // UTF-8 bytes of a segment's text; 128 for a gap, whatever it holds.
    std::int64_t cost() const noexcept {
        return isTranscript() ? static_cast<std::int64_t>(segment().recognizedText.size()) : pendingGapCost;
    }
};

// The capture credit of one generation, shared by its consumer and its
// writer; whoever lets go last returns it.
//
// Thread-safety: `release` may be called from any thread.
class SessionCoordinator::TranscriptWorkerLifetime {
public:
    TranscriptWorkerLifetime(std::shared_ptr<CaptureCreditScope> scope, int holders)
        : scope_(std::move(scope)), remaining_(holders) {}

    void release() noexcept {
        bool last = false;
        {
            std::lock_guard lock(mutex_);
            last = --remaining_ == 0;
        }
        if (last) scope_->returned();
    }

private:
    const std::shared_ptr<CaptureCreditScope> scope_;
    std::mutex mutex_;
    int remaining_; // guarded by mutex_
};

// Holding the mutation lock; released by `release()` or on destruction.
class SessionCoordinator::MutationGuard {
public:
    MutationGuard() = default;
    explicit MutationGuard(AsyncFifoMutex::Guard guard) : guard_(std::move(guard)) {}
    MutationGuard(MutationGuard&&) noexcept = default;
    MutationGuard& operator=(MutationGuard&&) noexcept = default;

    bool holds() const noexcept { return guard_.ownsLock(); }
    void release() {
        if (guard_.ownsLock()) guard_.unlock();
    }

private:
    AsyncFifoMutex::Guard guard_;
};

// Saves of the live meeting that cloud storage could not take. The store
// admits nothing new for a meeting while a write of it has an open outcome,
// only that very write again: so the failed checkpoint is sent again exactly
// as it was, and what was recognised after it waits behind it (already shown
// in the meeting) until it lands.
struct SessionCoordinator::HeldSaves {
    std::optional<SessionID> sessionID;
    std::optional<SessionCheckpoint> unconfirmed;
    std::vector<TranscriptSegment> segments; // recognised after `unconfirmed`, not sent yet
    std::vector<CoverageGap> gaps;
    // Generations closed or opened after `unconfirmed` (a pause or a resume
    // meanwhile), the latest version of each.
    std::vector<CaptureGenerationRecord> generations;
    // The meeting's record changed after `unconfirmed` (paused, recording
    // again): one more checkpoint carries it even with nothing else held.
    bool recordChanged = false;
    std::int64_t bytes = 0;                   // text of every held segment, 128 a gap
    std::size_t count = 0;                    // held segments and gaps
    std::optional<HostInstant> since;         // when storage first failed
    // The write issues of failed tries of the held checkpoint: once the same
    // content lands they are settled; before each new try the earlier ones
    // are, so that the tries never use up the capture's write slots.
    std::vector<std::shared_ptr<CaptureWriteIssue>> issues;
    // A notes save of the meeting that went out without an answer. The store
    // takes no other write of the meeting before that very one, so it goes
    // first: sent again as a retry of its text that names its issue.
    struct Notes {
        std::string text;
        std::shared_ptr<MeetingNotesWriteIssue> issue;
    };
    std::optional<Notes> notes;

    bool empty() const noexcept {
        return !unconfirmed && !notes && segments.empty() && gaps.empty() && generations.empty() && !recordChanged;
    }
    void recount(std::int64_t gapCost) {
        const auto textOf = [](const std::vector<TranscriptSegment>& list) {
            std::int64_t total = 0;
            for (const auto& segment : list) total += static_cast<std::int64_t>(segment.recognizedText.size());
            return total;
        };
        bytes = textOf(segments) + gapCost * static_cast<std::int64_t>(gaps.size());
        count = segments.size() + gaps.size();
        if (unconfirmed) {
            bytes += textOf(unconfirmed->segments) + gapCost * static_cast<std::int64_t>(unconfirmed->gaps.size());
            count += unconfirmed->segments.size() + unconfirmed->gaps.size();
        }
    }
};

// A save of the live meeting run apart from the event that made it, so that
// the event stops waiting for it when storage is slow to answer while the
// save goes on, as the try of the checkpoint then held.
struct SessionCoordinator::SaveFlight {
    SessionCheckpoint checkpoint;
    std::shared_ptr<CaptureOwnership> owner; // none: the current capture's
    OneShot<void> done;                      // resumed when it ends, unless its caller stopped waiting
    std::optional<OneShot<void>> ended;      // a caller that stopped waiting and waits on
    std::exception_ptr failure;
    bool finished = false;
    bool abandoned = false; // its caller stopped waiting
    bool held = false;      // it is the try of the held checkpoint
};

// An ended meeting whose true final state storage could not take yet: the
// held checkpoint (sent again as it was) and then the final one.
struct SessionCoordinator::UnsettledEnd {
    SessionID sessionID;
    std::optional<SessionCheckpoint> unconfirmed;
    SessionCheckpoint final;
    std::vector<std::shared_ptr<CaptureWriteIssue>> issues;
    std::optional<HeldSaves::Notes> notes; // sent before the others
    int tries = 0; // given up after `maximumUnsettledEndTries`
};

struct SessionCoordinator::State {
    State() : mutation(maximumMutationWaiters) {}

    std::optional<MeetingSnapshot> active;
    // In arrival order of their ids (at most 64).
    std::vector<TranscriptUpdate> provisional;
    std::map<AudioSourceKind, SourceHealth> sources;
    CoordinatorOperation operation = CoordinatorOperation::idle; // never `preparing`
    std::optional<std::string> lastError;
    UUID commandToken = UUID::random();
    std::optional<CaptureIdentity> identity;
    std::optional<std::uint64_t> timelineOrigin;
    std::optional<std::int64_t> terminalOffset;
    std::optional<Task<void>> consumer;
    std::optional<CaptureIdentity> consumerIdentity; // the generation `consumer` reads
    AsyncFifoMutex mutation;
#if NIMBRA_TESTING_SEAMS
    bool refuseMutationForTesting = false;
#endif
    std::unordered_map<UUID, AsyncStream<CoordinatorSnapshot>::Continuation> observers;
    std::vector<UUID> observerOrder;
    std::uint64_t snapshotRevision = 0;

    struct PreparationFlight {
        UUID token;
        PreparationPurpose purpose;
        Task<CaptureReadiness> worker;
    };
    std::optional<PreparationFlight> preparationFlight;
    std::optional<UUID> pendingCreationToken;

    std::shared_ptr<CaptureOwnership> captureOwner;
    std::shared_ptr<CaptureCreditScope> captureAuthorityScope;
    std::vector<std::shared_ptr<CaptureWriteIssue>> captureWriteIssues;

    std::vector<PendingCaptureIntent> pendingCaptureIntents;
    std::int64_t pendingCaptureBytes = 0;
    std::optional<Task<void>> transcriptWriter;
    std::optional<CaptureIdentity> transcriptWriterIdentity;
    std::optional<OneShot<void>> transcriptWriterWaiter;
    bool transcriptWriterClosing = false;
    std::exception_ptr transcriptWriterError;
    bool transcriptIngressClosed = false;
    bool transcriptInterruptionInProgress = false;

    HeldSaves held;
    std::vector<UnsettledEnd> unsettledEnds;
    bool heldRetryRunning = false;
    // One sending of what is held at a time; others wait for it to end.
    bool heldInFlight = false;
    std::vector<OneShot<void>> heldFlightWaiters;
    CancellationToken heldRetryCancellation;
    int heldRetryAttempts = 0; // tries since the last one that landed
    // The background writer tries its checkpoint again until storage answers.
    bool writerWaitingForStorage = false;
    // A try of the writer's is out (it holds the meeting's document key in
    // the store until it ends): the held retry waits for its next round.
    bool writerSaveInFlight = false;

    std::optional<MeetingSnapshot> acknowledgedMeeting;
    // The segment ids of `acknowledgedMeeting` (rebuilt when the counts differ).
    std::unordered_set<SegmentID> evidenceSegmentIDs;

    // An error of the current capture's stream that an interruption without a
    // call recorded while a stop was outstanding, with the offset it happened
    // at; pause and stop settle it as their own once consumer and writer
    // ended, and a stop withdrawn without running lets it run. Cleared by a
    // new generation.
    struct DeferredInterruption {
        std::exception_ptr error;
        std::shared_ptr<CaptureOwnership> owner;
        std::int64_t offset = 0;
    };
    std::optional<DeferredInterruption> deferredInterruption;
    // The error an interruption in progress ends the meeting for: a stop or
    // pause that meets it reports this cause, not that another operation is
    // still finishing.
    std::exception_ptr interruptionCause;

    // The highest transcript revision sent to the store for `revisionSession`.
    // A save whose reply was lost may have raised the stored revision past
    // the one held in memory; no later checkpoint may fall below it.
    std::optional<SessionID> revisionSession;
    std::uint64_t highestSentRevision = 0;

    std::uint64_t sentRevisionFloor(SessionID session) const {
        return revisionSession == session ? highestSentRevision : 0;
    }
    // The revision of a checkpoint adding `added` segments to `record`.
    std::uint64_t revisionAdding(const SessionRecord& record, std::uint64_t added) const {
        return std::max(record.transcriptRevision, sentRevisionFloor(record.id)) + added;
    }
    // Raises the record's revision to the highest sent, and remembers it.
    void raiseToSentRevision(SessionRecord& record) {
        if (revisionSession != record.id) {
            revisionSession = record.id;
            highestSentRevision = 0;
        }
        record.transcriptRevision = std::max(record.transcriptRevision, highestSentRevision);
        highestSentRevision = record.transcriptRevision;
    }

    // The ids of the active meeting's segments, so that each event's
    // "already saved?" test does not scan the meeting. Kept for one meeting
    // and one segment count; anything else rebuilds it.
    struct SegmentIndex {
        std::optional<SessionID> session;
        std::size_t count = 0;
        std::unordered_set<SegmentID> ids;
    };
    SegmentIndex segmentIndex;

    bool activeHasSegment(SegmentID id) {
        if (!active) return false;
        const auto& segments = active->segments; // by index: no contiguous copy of a chunked list
        if (segmentIndex.session != active->session.id || segmentIndex.count > segments.size()) {
            segmentIndex = SegmentIndex{active->session.id, 0, {}};
        }
        for (std::size_t i = segmentIndex.count; i < segments.size(); ++i) segmentIndex.ids.insert(segments[i].id);
        segmentIndex.count = segments.size();
        return segmentIndex.ids.contains(id);
    }
    // Whenever `active` is replaced wholesale.
    void replaceActive(std::optional<MeetingSnapshot> meeting) {
        active = std::move(meeting);
        segmentIndex = SegmentIndex{};
    }
};

} // namespace nimbra
