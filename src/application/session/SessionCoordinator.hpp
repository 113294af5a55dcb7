#pragma once

// The meeting session actor: it owns the meeting being recorded. It prepares,
// starts, pauses, resumes and stops it through one door (`executeCapture`),
// consumes each capture generation's events into provisional and final
// transcript, saves final segments and gaps as checkpoints (inline, or through
// a background writer when the rollout profile asks), completes a stopped
// meeting durably and interrupts a failing one with exactly what was saved.
// Observers follow it through `updates()`, a stream of CoordinatorSnapshot
// values that keeps only the newest unread one.
//
//     auto coordinator = SessionCoordinator::make(executor, store, capture, clock, gate, profile);
//     auto stream = co_await coordinator->updates();
//     co_await coordinator->start(configuration, "Weekly sync");
//     …
//     co_await coordinator->stop();
//     co_await coordinator->shutdown();           // before the last reference goes
//
// Rules of its own code (see foundation/async/Actor.hpp): state lives in one
// struct touched only on the strand; every multi-step command takes the
// command token and re-checks it (and the meeting, and a pending stop) after
// every suspension; work that spans suspensions and writes the meeting takes
// the FIFO mutation lock (at most 32 waiters; a 33rd fails with busy). The
// event consumer and the transcript writer are tasks off the strand that hold
// the coordinator weakly and enter it once per step; capture preparation runs
// as a task on the shared executor with its own cancellation token.
//
// Thread-safety: runs on its own strand; every async member hops onto it and
// returns on the caller's executor. `workGate()`, `usesCloudWorkspace()` and
// the compatibility flags read constants and may be called from any thread.

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "application/session/CaptureCommands.hpp"
#include "application/session/CaptureOwnership.hpp"
#include "application/session/CaptureStoreOperation.hpp"
#include "application/session/CoordinatorOperation.hpp"
#include "application/session/MeetingNotesSave.hpp"
#include "application/session/NativeCaptureOperation.hpp"
#include "application/session/SessionClock.hpp"
#include "application/session/SessionPorts.hpp"
#include "domain/Account.hpp"
#include "domain/Meeting.hpp"
#include "foundation/async/Actor.hpp"
#include "foundation/async/AsyncStream.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

class PreparedSessionMutation;
class MeetingNotesStoreOperation;

// The published state of the coordinator. Not comparable.
struct CoordinatorSnapshot {
    std::uint64_t revision = 0;
    std::int64_t elapsedOffsetMicroseconds = 0;
    std::optional<MeetingSnapshot> active;
    // Ordered by start offset, smallest first (stable).
    std::vector<TranscriptUpdate> provisional;
    std::map<AudioSourceKind, SourceHealth> sources;
    CoordinatorOperation operation = CoordinatorOperation::idle;
    std::optional<std::string> lastError;
    // The handle for pause, resume and stop commands of the running capture.
    std::shared_ptr<CaptureControl> captureControl;
    // Final segments queued for the background writer (gaps not counted),
    // and those held while cloud storage cannot be reached.
    std::int64_t pendingTranscriptSaveCount = 0;
    // Saves wait for cloud storage to answer again: recognised finals are
    // shown and kept, and sent as soon as it does.
    bool savesWaitingForStorage = false;
};

// What a successful capture command yields.
class CaptureProjection {
public:
    static CaptureProjection session(CoordinatorSnapshot snapshot) { return CaptureProjection(std::move(snapshot)); }
    static CaptureProjection readiness(CaptureReadiness readiness) { return CaptureProjection(std::move(readiness)); }

    bool isSession() const noexcept { return std::holds_alternative<CoordinatorSnapshot>(value_); }
    bool isReadiness() const noexcept { return std::holds_alternative<CaptureReadiness>(value_); }
    const CoordinatorSnapshot& sessionSnapshot() const { return std::get<CoordinatorSnapshot>(value_); }
    const CaptureReadiness& readinessValue() const { return std::get<CaptureReadiness>(value_); }

private:
    explicit CaptureProjection(std::variant<CoordinatorSnapshot, CaptureReadiness> value) : value_(std::move(value)) {}
    std::variant<CoordinatorSnapshot, CaptureReadiness> value_;
};

// The outcome of one claimed capture command. Its call holds the command's
// root lease until `finish()`, which the caller makes exactly once.
class CaptureExecution {
public:
    using Result = std::variant<CaptureProjection, std::exception_ptr>;

    CaptureExecution(std::shared_ptr<CaptureCall> call, Result result)
        : identity_(call->command()->identity()), action_(call->command()->action()), result_(std::move(result)),
          call_(std::move(call)) {}

    ApplicationCommandID identity() const noexcept { return identity_; }
    CaptureAction action() const noexcept { return action_; }
    bool succeeded() const noexcept { return std::holds_alternative<CaptureProjection>(result_); }
    const CaptureProjection& projection() const { return std::get<CaptureProjection>(result_); }
    std::exception_ptr error() const { return succeeded() ? nullptr : std::get<std::exception_ptr>(result_); }
    const std::shared_ptr<CaptureCall>& call() const noexcept { return call_; }

    void finish() noexcept { call_->finish(); }

private:
    ApplicationCommandID identity_;
    CaptureAction action_;
    Result result_;
    std::shared_ptr<CaptureCall> call_;
};

// The audio setup page's port.
class CaptureSetupService {
public:
    virtual ~CaptureSetupService() = default;
    // Never fails: an unknown readiness is reported as unavailable.
    virtual boost::asio::awaitable<CaptureReadiness> readiness(CaptureConfiguration configuration) = 0;
    virtual boost::asio::awaitable<CaptureReadiness> prepareConfiguration(CaptureConfiguration configuration) = 0;
};

// The same, for callers that prepare admitted capture commands themselves.
class AdmittedCaptureSetupService : public CaptureSetupService {
public:
    virtual std::shared_ptr<ApplicationWorkGate> workGate() const = 0;
    virtual boost::asio::awaitable<std::shared_ptr<CaptureExecution>> executeCapture(
        std::shared_ptr<PreparedCaptureCommand> command, CancellationToken cancellation) = 0;
};

class SessionCoordinator final : public Actor,
                                 public AdmittedCaptureSetupService,
                                 public std::enable_shared_from_this<SessionCoordinator> {
public:
    static constexpr std::size_t maximumMutationWaiters = 32;
    static constexpr std::size_t maximumProvisionalSegments = 64;
    static constexpr std::size_t maximumSegmentTextBytes = 16384;
    static constexpr std::size_t maximumPendingIntents = 64;
    static constexpr std::int64_t maximumPendingBytes = 262144;
    static constexpr std::int64_t pendingGapCost = 128;
    // How long recording goes on while cloud storage cannot be reached before
    // the meeting ends as interrupted (what was recognised is still kept).
    static constexpr std::chrono::seconds maximumStorageOutage{120};
    // How often the true end of an interrupted meeting is tried (about half
    // an hour); after that the next launch's recovery pass closes it.
    static constexpr int maximumUnsettledEndTries = 180;
    // How long a save of the running meeting is waited for before storage
    // counts as not answering: what it carries shows, and so does the
    // waiting, while the save goes on.
    static constexpr std::chrono::seconds slowSaveLimit{3};

    // `executor` is the shared executor: the strand is made on it and the
    // consumer, writer and preparation tasks run on it. Without a gate the
    // store's, then the capture service's, then a new standard gate is used.
    // The switches come from `profile` alone.
    static std::shared_ptr<SessionCoordinator> make(const boost::asio::any_io_executor& executor,
                                                    std::shared_ptr<MeetingRepository> repository,
                                                    std::shared_ptr<MeetingCaptureService> capture, SessionClock clock,
                                                    std::shared_ptr<ApplicationWorkGate> workGate,
                                                    std::optional<ManagedNativeOptimizationProfile> profile);
    ~SessionCoordinator() override;

    // --- Constants (any thread) ----------------------------------------------
    std::shared_ptr<ApplicationWorkGate> workGate() const override { return workGate_; }
    bool usesCloudWorkspace() const noexcept { return usesCloudWorkspace_; }
    bool notesGateCompatible() const noexcept { return notesGateCompatible_; }
    bool captureGateCompatible() const noexcept { return captureGateCompatible_; }
    bool testingRecordingReliability() const noexcept { return switches_.recordingReliability; }
    bool transcriptFreshness() const noexcept { return switches_.transcriptFreshness; }
    bool backgroundTranscriptWriter() const noexcept { return switches_.backgroundWriter; }
    bool batchedTranscriptWrites() const noexcept { return switches_.batchedWrites; }

    // --- Plain operations -----------------------------------------------------
    boost::asio::awaitable<void> initialize();
    boost::asio::awaitable<CoordinatorSnapshot> snapshot();
    // The first value is the current state; then one per publication, only
    // the newest unread kept.
    boost::asio::awaitable<AsyncStream<CoordinatorSnapshot>> updates();
    boost::asio::awaitable<std::vector<SessionRecord>> listSessions();
    boost::asio::awaitable<std::optional<MeetingSnapshot>> loadSession(SessionID id);
    boost::asio::awaitable<void> forgetMissingSession(SessionID id);

    // --- Capture commands -------------------------------------------------------
    boost::asio::awaitable<CaptureReadiness> readiness(CaptureConfiguration configuration) override;
    boost::asio::awaitable<CaptureReadiness> prepareConfiguration(CaptureConfiguration configuration) override;
    boost::asio::awaitable<void> start(CaptureConfiguration configuration, std::string title,
                                       CancellationToken cancellation = {});
    boost::asio::awaitable<void> startRecovery(SessionID interrupted, CaptureConfiguration configuration,
                                               std::string title, CancellationToken cancellation = {});
    boost::asio::awaitable<void> pause(CancellationToken cancellation = {});
    boost::asio::awaitable<void> resume(CancellationToken cancellation = {});
    boost::asio::awaitable<void> stop(CancellationToken cancellation = {});
    boost::asio::awaitable<std::vector<std::shared_ptr<CaptureWriteIssue>>> unresolvedCaptureWrites();
    // Throws only when the command cannot be claimed; every later outcome is
    // inside the execution, whose call the caller finishes.
    boost::asio::awaitable<std::shared_ptr<CaptureExecution>> executeCapture(
        std::shared_ptr<PreparedCaptureCommand> command, CancellationToken cancellation = {}) override;

    // --- Notes saves (SessionCoordinatorNotes.cpp) ---------------------------------
    // Executes an admitted notes save under the mutation lock. Throws only
    // before the command is claimed (incompatibleGate, the gate's claim
    // errors); every later outcome is inside the execution, which the caller
    // finishes. `cancellation` is looked at before the lock, right after it
    // and after the read, never while the write runs.
    boost::asio::awaitable<std::shared_ptr<MeetingNotesSaveExecution>> executeNotesSave(
        std::shared_ptr<PreparedMeetingNotesSave> command, CancellationToken cancellation = {});
    // Saves a meeting's notes in one call, unchecked against the saved
    // revision: invalidInput over 200,000 UTF-8 bytes; a write whose outcome
    // the store could not confirm throws MeetingNotesWriteFailure.
    boost::asio::awaitable<void> saveNotes(SessionID sessionID, std::string text);
#if NIMBRA_TESTING_SEAMS
    // How many callers wait for the mutation lock now.
    boost::asio::awaitable<std::size_t> mutationWaitersForTesting();
    // Saves waiting for the held saves' sending under way to end.
    boost::asio::awaitable<std::size_t> heldFlightWaitersForTesting();
    // The last state of the current meeting that the store acknowledged.
    boost::asio::awaitable<std::optional<MeetingSnapshot>> acknowledgedMeetingForTesting();
#endif

    // --- Meeting edits (SessionCoordinatorMutations.cpp) ----------------------------
    // An admitted rename, transcript correction or deletion of a saved
    // meeting, run under the mutation lock against the meeting as stored. An
    // edit that changes nothing writes nothing and publishes nothing; a
    // failed write leaves the command's write issue. Cancellation is seen
    // only before the lock, after it and after the meeting was read.
    boost::asio::awaitable<void> executeSessionMutation(std::shared_ptr<PreparedSessionMutation> command,
                                                        CancellationToken cancellation = {});
    // Prepare the edit in the coordinator's own gate and run it.
    boost::asio::awaitable<void> rename(SessionID sessionID, std::string title, CancellationToken cancellation = {});
    boost::asio::awaitable<void> correctTranscript(SessionID sessionID, SegmentID segmentID, std::string text,
                                                   CancellationToken cancellation = {});
    // Stops the meeting first when it is the one still running.
    boost::asio::awaitable<void> deleteSession(SessionID sessionID, CancellationToken cancellation = {});

private:
    boost::asio::awaitable<void> executeSessionMutationOnActor(std::shared_ptr<PreparedSessionMutation> command,
                                                               CancellationToken cancellation);
    boost::asio::awaitable<void> deleteSessionOnActor(std::shared_ptr<PreparedSessionMutation> command,
                                                      CancellationToken cancellation);
    // The actor's own copies after the store confirmed the edit (a rename
    // without `corrected`).
    void applyConfirmedEdit(const MeetingSnapshot& edited, std::optional<SegmentID> corrected);
    void applyConfirmedDelete(SessionID sessionID);

public:

    // Collects the background writer (whose wait keeps the coordinator
    // alive) and lets go of the consumer. Call before dropping the last
    // reference; the coordinator stays usable afterwards.
    boost::asio::awaitable<void> shutdown();

    // The text shown for a failure.
    std::string userMessage(std::exception_ptr error) const;
    static std::string normalizedTitle(std::string_view title) { return PreparedCaptureCommand::normalizedTitle(title); }

#if NIMBRA_TESTING_SEAMS
    // Both tasks of the current generation have ended (joins them).
    boost::asio::awaitable<void> drainTasksForTesting();
    boost::asio::awaitable<bool> mutationLockFreeForTesting();
    // Drops the acknowledged evidence of the current meeting, as an edit that
    // removes the meeting's record does.
    boost::asio::awaitable<void> dropAcknowledgedEvidenceForTesting();
    // From now on (or no longer) every wait for the mutation lock is refused
    // as when its queue is full.
    boost::asio::awaitable<void> refuseMutationLockForTesting(bool refuse);
#endif

    struct State;
    struct Switches {
        bool recordingReliability = false;
        bool transcriptFreshness = false;
        bool backgroundWriter = false;
        bool batchedWrites = false;
    };
    SessionCoordinator(const boost::asio::any_io_executor& executor, std::shared_ptr<MeetingRepository> repository,
                       std::shared_ptr<MeetingCaptureService> capture, SessionClock clock,
                       std::shared_ptr<ApplicationWorkGate> workGate,
                       std::optional<ManagedNativeOptimizationProfile> profile);

private:
    struct PreparationPurpose;
    struct PendingCaptureIntent;
    class TranscriptWorkerLifetime;
    class MutationGuard;

    // --- Core (SessionCoordinator.cpp) ---------------------------------------
    // Re-posts onto the strand after awaiting a port, task or other actor.
    boost::asio::awaitable<void> reenter();
    // The FIFO mutation lock; CoordinatorError::busy with 32 already waiting.
    boost::asio::awaitable<MutationGuard> acquireMutation();
    // CoordinatorError::cancelled when the command or the meeting is no longer current.
    void check(const UUID& token, const std::optional<SessionID>& sessionID) const;
    void closeGeneration(std::int64_t offset);
    void publish();
    void removeObserver(UUID id);
    CoordinatorOperation visibleOperation() const;
    CoordinatorSnapshot makeSnapshot() const;
    // CoordinatorError::cancelled after a stop request (marked observed);
    // CancellationError when `cancellation` is cancelled.
    void requireNotStopped(const CaptureCall& call, const CancellationToken& cancellation) const;
    // The meeting timeline's offset now: 0 without origin or below it, capped.
    std::int64_t currentOffset() const;
    void clearLiveCapture();

    boost::asio::awaitable<void> initializeOnActor();
    boost::asio::awaitable<CoordinatorSnapshot> snapshotOnActor();
    boost::asio::awaitable<AsyncStream<CoordinatorSnapshot>> updatesOnActor();
    boost::asio::awaitable<void> forgetMissingSessionOnActor(SessionID id);
    boost::asio::awaitable<std::vector<std::shared_ptr<CaptureWriteIssue>>> unresolvedCaptureWritesOnActor();
    boost::asio::awaitable<void> shutdownOnActor();
    boost::asio::awaitable<void> removeObserverOnActor(UUID id);

    // --- Commands (SessionCoordinatorCommands.cpp) ----------------------------
    boost::asio::awaitable<std::shared_ptr<CaptureExecution>> executeCaptureOnActor(
        std::shared_ptr<PreparedCaptureCommand> command, CancellationToken cancellation);
    boost::asio::awaitable<void> runDirect(std::shared_ptr<PreparedCaptureCommand> command,
                                           CancellationToken cancellation);
    boost::asio::awaitable<std::shared_ptr<PreparedCaptureCommand>> prepareControlOnActor(CaptureAction action);
    boost::asio::awaitable<void> runControl(CaptureAction action, CancellationToken cancellation);
    boost::asio::awaitable<CaptureReadiness> prepareCapture(CaptureConfiguration configuration,
                                                            PreparationPurpose purpose, std::shared_ptr<CaptureCall> call,
                                                            CancellationToken cancellation);
    void cancelLifecyclePreparation(const UUID& token, SessionID sessionID);
    boost::asio::awaitable<CaptureReadiness> nativeReadiness(std::shared_ptr<CaptureCall> call);
    boost::asio::awaitable<void> nativeStop(std::shared_ptr<CaptureCall> call);
    CaptureReadiness unavailableReadiness(const CaptureConfiguration& configuration) const;

    // --- Start (SessionCoordinatorStart.cpp) -------------------------------------
    boost::asio::awaitable<void> startNewSession(std::shared_ptr<CaptureCall> call, CancellationToken cancellation);
    boost::asio::awaitable<void> settleUnstartedSession(SessionID sessionID, bool cancelled, std::exception_ptr error,
                                                        std::shared_ptr<CaptureOwnership> owner);
    boost::asio::awaitable<void> endActivatedStart(UUID token, SessionID sessionID, std::exception_ptr error,
                                                   std::shared_ptr<CaptureCall> call);

    // --- Pause, resume, stop (SessionCoordinatorLifecycle.cpp) ---------------------
    boost::asio::awaitable<void> pauseImpl(std::shared_ptr<CaptureCall> call);
    boost::asio::awaitable<void> resumeImpl(std::shared_ptr<CaptureCall> call, CancellationToken cancellation);
    boost::asio::awaitable<void> stopImpl(std::shared_ptr<CaptureCall> call);
    // Pause and stop settle a failure of theirs: interrupt when still current, rethrow.
    // `failedAt`: the offset at which a stream failure the command took over happened.
    boost::asio::awaitable<void> settleCommandFailure(std::exception_ptr error, UUID token, SessionID sessionID,
                                                      std::shared_ptr<CaptureCall> call, bool resume,
                                                      std::optional<std::int64_t> failedAt = std::nullopt);
    // Joins the consumer of the current generation, if any.
    boost::asio::awaitable<void> joinConsumer();

    // --- Store calls (SessionCoordinatorStore.cpp) ---------------------------------
    boost::asio::awaitable<std::optional<MeetingSnapshot>> captureLoad(SessionID sessionID,
                                                                       std::shared_ptr<CaptureOwnership> owner);
    boost::asio::awaitable<void> captureCreate(MeetingSnapshot meeting, std::shared_ptr<CaptureOwnership> owner);
    boost::asio::awaitable<void> captureSave(SessionCheckpoint checkpoint, std::shared_ptr<CaptureOwnership> owner);
    void rememberIssue(const CaptureStoreOperation& operation);
    void rememberAcknowledgedCheckpoint(const SessionCheckpoint& checkpoint);
    void closeCaptureOwner(const std::shared_ptr<CaptureOwnership>& ownership);
    boost::asio::awaitable<void> saveCheckpointLocked(std::vector<CaptureGenerationRecord> generations,
                                                      std::vector<TranscriptSegment> segments,
                                                      std::vector<CoverageGap> gaps);
    boost::asio::awaitable<void> completeDurably(UUID token, SessionID sessionID);

    // --- Saves held while storage is unreachable (SessionCoordinatorHeldSaves.cpp) ---
    struct HeldSaves;
    struct UnsettledEnd;
    struct SaveFlight;
    // Whether a failed save may land on a later try: cloud storage could not
    // be reached or could not confirm the write.
    static bool storageUnreachable(std::exception_ptr error);
    // Keeps a final or gap whose save could not reach storage (`checkpoint`
    // is the save that failed, or none when an earlier one is still held):
    // shown at once, sent by the retry.
    // `before`: the capture write issues before that save (its own issue is
    // kept with what is held).
    std::vector<const CaptureWriteIssue*> captureIssueMarks() const;
    void holdContent(std::vector<TranscriptSegment> segments, std::vector<CoverageGap> gaps,
                     std::vector<CaptureGenerationRecord> generations, std::optional<SessionCheckpoint> failed,
                     const std::vector<const CaptureWriteIssue*>& before);
    void holdSegment(TranscriptSegment segment, std::optional<SessionCheckpoint> failed,
                     const std::vector<const CaptureWriteIssue*>& before);
    void holdGap(CoverageGap gap, std::optional<SessionCheckpoint> failed,
                 const std::vector<const CaptureWriteIssue*>& before);
    // A save that failed: held as it was sent when storage could not be
    // reached and its meeting is `current`; any other failure is thrown.
    void holdUnreachableSave(std::exception_ptr failure, bool current, SessionCheckpoint checkpoint,
                             const std::vector<const CaptureWriteIssue*>& before);
    bool holdsSaves() const;
    // A checkpoint of the live meeting (a pause, a resume) under the
    // mutation lock: while storage cannot be reached it is held like a final
    // and sent by the retry; any other failure is thrown.
    boost::asio::awaitable<void> saveCheckpointOrHoldLocked(std::vector<CaptureGenerationRecord> generations,
                                                            std::vector<CoverageGap> gaps);
    // A CaptureFailure once more is held than memory allows.
    void requireHeldWithinLimits() const;
    // Sends what is held, in order, until nothing is; throws the first
    // failure. One sending at a time: a second caller waits for the first.
    boost::asio::awaitable<void> flushHeldSaves();
    boost::asio::awaitable<void> sendHeldSaves();
    // What waits behind the held checkpoint, as the next one (on `base`, else
    // the live meeting's record).
    void gatherHeldCheckpoint(std::optional<SessionRecord> base = std::nullopt);
    // Raises a checkpoint without a note to the live meeting's notes revision.
    void withNotesRevisionOfMeeting(SessionCheckpoint& checkpoint) const;
    // Sends held notes again (SessionCoordinatorNotes.cpp): replays their
    // write, or writes them anew when the store kept nothing of it; a try
    // that goes unanswered again leaves its own issue in `issue`. Throws
    // the try's failure.
    boost::asio::awaitable<void> sendNotesAgain(SessionID sessionID, std::string text,
                                                std::shared_ptr<MeetingNotesWriteIssue>& issue);
    // Keeps a notes save that went out without an answer for the retry when
    // the meeting goes on; false when it cannot wait for storage.
    bool holdUnansweredNotes(SessionID sessionID, const std::string& text,
                             std::shared_ptr<MeetingNotesWriteIssue> issue, std::exception_ptr failure);
    // The held checkpoint landed: what was held after it becomes the next.
    void heldCheckpointLanded(const SessionCheckpoint& checkpoint);
    // Saves `checkpoint`, waiting for it at most `slowSaveLimit`: none once
    // it ended (its failure thrown), else the save still under way, which
    // the caller holds (`holdSlowSave`) or waits on.
    boost::asio::awaitable<std::shared_ptr<SaveFlight>> captureSaveUnlessSlow(
        SessionCheckpoint checkpoint, std::shared_ptr<CaptureOwnership> owner = nullptr);
    boost::asio::awaitable<void> flySave(std::shared_ptr<SaveFlight> flight);
    // The slow save's checkpoint becomes the held one, its save that
    // checkpoint's try under way; `before` as for `holdContent`.
    void holdSlowSave(const std::shared_ptr<SaveFlight>& flight, const std::vector<const CaptureWriteIssue*>& before);
    // The held saves of the ending meeting and its final checkpoint, to be
    // written once storage answers.
    // Its failed tries since `before` are settled once it is written.
    void keepUnsettledEnd(SessionCheckpoint final, const std::vector<const CaptureWriteIssue*>& before);
    // The stop's final checkpoint after what is held. While storage cannot
    // be reached it is tried again (1, 2, 4, 8, then every 10 seconds) until
    // the outage has lasted `maximumStorageOutage`; then a CaptureFailure,
    // with the final checkpoint held when it went out unconfirmed.
    boost::asio::awaitable<void> saveEndWaitingForStorage(UUID token, SessionID sessionID, SessionCheckpoint final);
    // Keeps the stop's final checkpoint, which went out unanswered, to be
    // sent again before anything else of the meeting.
    void holdOpenEnd(SessionID sessionID, SessionCheckpoint& final,
                     std::vector<std::shared_ptr<CaptureWriteIssue>>& issues,
                     std::optional<HostInstant> since = std::nullopt);
    // A background writer's checkpoint: while storage cannot be reached the
    // very checkpoint is tried again (its items stay queued) until the
    // outage has lasted `maximumStorageOutage`, then a CaptureFailure with
    // the checkpoint and the queue held (`holdWriterQueue`).
    boost::asio::awaitable<void> writerSaveWaitingForStorage(SessionCheckpoint checkpoint,
                                                             std::shared_ptr<CaptureOwnership> owner,
                                                             CaptureIdentity identity);
    // When the writer gives up on an outage: its checkpoint (exactly as sent)
    // and everything queued behind it are shown as final and held, so that
    // the meeting's end carries them; no further word is taken.
    void holdWriterQueue(SessionCheckpoint sent, std::vector<std::shared_ptr<CaptureWriteIssue>> tries,
                         HostInstant since);
    // Waits out the pause before try `attempt + 1`; throws once shut down.
    boost::asio::awaitable<void> pauseBeforeNextTry(int attempt);
    static std::chrono::seconds heldSavePause(int attempt);
    void startHeldSaveRetry();
    // One round of the retry; false once nothing is left to send.
    boost::asio::awaitable<bool> retryHeldSaves();
    std::chrono::seconds nextHeldSavePause();

    // --- Generations and events (SessionCoordinatorEvents.cpp) ---------------------
    boost::asio::awaitable<void> beginGeneration(UUID token, std::shared_ptr<CaptureCall> call,
                                                 CancellationToken cancellation);
    // Starts the generation's consumer task (kept as `consumer`): it applies
    // every event of the stream, then reports its end or failure, and gives
    // the generation's credit back.
    void startConsumer(CaptureEventStream stream, CaptureIdentity identity,
                             std::shared_ptr<CaptureCreditScope> credit,
                             std::shared_ptr<TranscriptWorkerLifetime> lifetime);
    boost::asio::awaitable<void> receive(CaptureEvent event, CaptureIdentity identity);
    void receiveWithoutTranscriptSaveWait(const CaptureEvent& event, const CaptureIdentity& identity);
    // An inline event's checkpoint (its final or gap in `item`): true once
    // saved. Otherwise the item shows in the meeting and waits with the
    // checkpoint, whose save goes on when storage is slow to answer or is
    // held when storage cannot be reached; nothing is kept once the event is
    // no longer current, and any other failure is thrown.
    boost::asio::awaitable<bool> saveEventOrHold(SessionCheckpoint checkpoint, CaptureIdentity identity,
                                                 PendingCaptureIntent item);
    boost::asio::awaitable<void> streamEnded(CaptureIdentity identity);
    boost::asio::awaitable<void> streamFailed(std::exception_ptr error, CaptureIdentity identity);
    void validateUpdate(const TranscriptUpdate& update, const CaptureIdentity& identity) const;
    bool eventIsCurrent(const CaptureIdentity& identity) const;

    // --- Background writer (SessionCoordinatorWriter.cpp) ---------------------------
    void enqueueCaptureIntent(PendingCaptureIntent intent);
    void startTranscriptWriter(const CaptureIdentity& identity, std::shared_ptr<CaptureOwnership> owner,
                               std::shared_ptr<TranscriptWorkerLifetime> lifetime);
    boost::asio::awaitable<void> writePendingCaptureIntents(CaptureIdentity identity,
                                                            std::shared_ptr<CaptureOwnership> owner);
    boost::asio::awaitable<void> writeHeadIntent(const CaptureIdentity& identity,
                                                 const std::shared_ptr<CaptureOwnership>& owner);
    boost::asio::awaitable<void> writeQueuedCaptureIntents(const CaptureIdentity& identity,
                                                           const std::shared_ptr<CaptureOwnership>& owner);
    boost::asio::awaitable<std::exception_ptr> finishTranscriptWriter();
    boost::asio::awaitable<void> transcriptWriterFailed(std::exception_ptr error, CaptureIdentity identity);

    // --- Interruption (SessionCoordinatorInterrupt.cpp) ------------------------------
    // `failedAt`: where the meeting ends on its timeline when the failure
    // happened earlier than now (an interruption that waited for a stop).
    boost::asio::awaitable<void> interrupt(std::exception_ptr error, std::shared_ptr<CaptureCall> call,
                                           bool fromTranscriptWriter,
                                           std::optional<std::int64_t> failedAt = std::nullopt);
    boost::asio::awaitable<void> interruptUsingAcknowledgedEvidence(std::exception_ptr error,
                                                                    std::shared_ptr<CaptureCall> call,
                                                                    std::optional<std::int64_t> failedAt);
    // An interruption without a call that finds a stop outstanding shows the
    // failure at once and leaves the rest to that stop; when the stop lets go
    // without taking it over, the interruption runs here.
    void deferInterruption(std::exception_ptr error, std::shared_ptr<CaptureOwnership> owner);
    boost::asio::awaitable<void> runDeferredInterruption(std::shared_ptr<CaptureOwnership> owner);
    void listenForReleasedStops(const std::shared_ptr<CaptureOwnership>& owner);
    boost::asio::awaitable<void> settleActivatedStartUsingAcknowledgedEvidence(UUID token, SessionID sessionID,
                                                                               SessionState state,
                                                                               std::shared_ptr<CaptureOwnership> owner);
    boost::asio::awaitable<void> settleFromEvidence(SessionID sessionID, UUID token, SessionState state,
                                                    std::int64_t endOffset, Date endedAt,
                                                    std::shared_ptr<CaptureOwnership> owner, bool interruption);

    // --- Notes saves (SessionCoordinatorNotes.cpp, SessionCoordinatorNotesEffects.cpp) ---
    struct NotesWrite;
    boost::asio::awaitable<std::shared_ptr<MeetingNotesSaveExecution>> executeNotesSaveOnActor(
        std::shared_ptr<PreparedMeetingNotesSave> command, CancellationToken cancellation);
    boost::asio::awaitable<void> saveNotesOnActor(SessionID sessionID, std::string text);
    // From the check after the lock to the confirmed write (or the already
    // saved notes); a failure is thrown with what it left in `write`.
    boost::asio::awaitable<MeetingNotesProjection> writeNotesLocked(std::shared_ptr<PreparedMeetingNotesSave> command,
                                                                    ApplicationWorkLease root,
                                                                    CancellationToken cancellation, NotesWrite& write);
    boost::asio::awaitable<std::optional<MeetingSnapshot>> readNotesMeeting(
        std::shared_ptr<PreparedMeetingNotesSave> command, ApplicationWorkLease root);
    boost::asio::awaitable<MeetingNotesProjection> storeNotesCheckpoint(
        std::shared_ptr<MeetingNotesStoreOperation> operation, NotesWrite& write);
    // The live meeting after a save (each publishes when it changed it).
    void mergeAlreadySavedNotes(SessionID sessionID, const MeetingSnapshot& stored);
    void applyConfirmedNotes(SessionID sessionID, const NoteRevision& note, const MeetingNotesProjection& saved);
    // Interrupts the recording of `sessionID` after a notes write of it
    // whose outcome the store could not confirm.
    boost::asio::awaitable<void> interruptAfterUnconfirmedNotes(SessionID sessionID, std::exception_ptr error);

    const boost::asio::any_io_executor executor_;
    const std::shared_ptr<MeetingRepository> repository_;
    const std::shared_ptr<MeetingCaptureService> capture_;
    const std::shared_ptr<ScopedCaptureMeetingRepository> scopedRepository_; // the store's admitted port, if any
    const std::shared_ptr<ScopedMeetingCaptureService> scopedCapture_;       // the capture service's, if any
    const SessionClock clock_;
    std::shared_ptr<ApplicationWorkGate> workGate_;
    bool notesGateCompatible_ = true;
    bool captureGateCompatible_ = true;
    bool usesCloudWorkspace_ = false;
    Switches switches_;
    std::unique_ptr<State> state_; // strand only
};

} // namespace nimbra
