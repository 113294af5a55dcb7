#pragma once

// The store of the signed-in account's meetings and meeting-owned assistant
// requests in the cloud workspace, over the CloudWorkspaceDocumentStore port.
// This is its core: the state, binding to the account scope and re-checking
// it after every workspace call, one writer per document key, tracked reads
// stamped with epochs, the lean baseline, all-pages listings, the history
// cache and its read slots, conditional writes held as replayable intents
// (`commit`), writer-fenced admission of request documents, the leases of
// active documents and their heartbeat, shutdown and update readiness. The
// public meeting and request operations are built on these members.
//
//     auto store = CloudMeetingRepository::make(executor, client, gate, {.profile = profile});
//     CloudWorkspaceScope scope = co_await store->scope();
//     auto document = co_await store->document(CloudWorkspaceCollection::sessions, id, scope, true, token);
//     store->acquire(key);                                    // one writer per key, never queued
//     co_await store->commit({.collection = …, .id = id, .previous = document, … , .scope = scope});
//     store->releaseKey(key);
//
// Every document is known by its key: the collection's raw value, "/", the
// document id (see MeetingDocuments). The switches are fixed at construction
// from the rollout profile and from the refinements the document store
// implements; without a profile they are all off.
//
// Thread-safety: an actor. The members marked "strand only" must run on
// `strand()` (the store's own operations do; from elsewhere, reach them with
// `callOnActor(store->strand(), store, &CloudMeetingRepository::member, …)`).
// `workGate()`, `switches()` and the static readers may be called from any
// thread. Coroutines that outlive a call (the heartbeat, the timers of
// parent-write waits) hold the store weakly.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "application/session/CaptureStoreOperation.hpp"
#include "application/session/ScopedMeetingNotesRepository.hpp"
#include "application/session/SessionMutation.hpp"
#include "application/assistant/AssistantPorts.hpp"
#include "application/workspace/CloudWorkspace.hpp"
#include "domain/Account.hpp"
#include "domain/AssistantOwnership.hpp"
#include "domain/AssistantRuntime.hpp"
#include "domain/Meeting.hpp"
#include "foundation/Clock.hpp"
#include "foundation/UUID.hpp"
#include "foundation/async/Actor.hpp"
#include "foundation/async/CancellationToken.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra {

class ApplicationWorkGate;
class AssistantWriteIssue;
struct AssistantStoreWriteMode;
class CaptureWriteIssue;
class MeetingNotesStoreOperation;
class MeetingNotesWriteIssue;
class PreparedSessionMutation;

// How the store waits for a point in continuous time: completes at
// `deadline`, or throws CancellationError once `cancellation` is cancelled.
// The product sleeps on the clock; tests drive it by hand.
using CloudMeetingSleep =
    std::function<boost::asio::awaitable<void>(ContinuousInstant deadline, CancellationToken cancellation)>;

// A write intent kept per key until the workspace acknowledges it or proves
// it was not stored; replayed unchanged by an identical retry.
struct CloudMeetingPendingWrite {
    std::optional<std::string> expected; // none: the document must not exist yet
    UUID writeID;
    std::string data;
    std::string summary;
    bool active = false;
    std::optional<std::string> admissionParentRevision;
    std::optional<std::vector<UUID>> admissionParentWriteIDs;

    bool operator==(const CloudMeetingPendingWrite&) const = default;
};

// One create or update handed to `commit`.
struct CloudMeetingCommit {
    CloudWorkspaceCollection collection = CloudWorkspaceCollection::sessions;
    std::string id;
    // The document as the caller last read it; none for a new document.
    std::optional<CloudWorkspaceDocument> previous;
    std::string data;    // encoded, within the document limits
    std::string summary; // encoded, within the summary limit
    bool active = false;
    CloudWorkspaceScope scope;
    std::optional<std::string> admissionParentRevision;
    std::optional<std::vector<UUID>> admissionParentWriteIDs;
    // Capture writes: settle an uncertain outcome by reading the document back.
    bool recoverCaptureFailure = false;
    CancellationToken cancellation;
};

// The observation and write IDs of a writer-fenced admission.
struct CloudMeetingFencePlan {
    CloudWorkspaceDocument observation;
    std::vector<UUID> writeIDs;
};

// ---- Meetings ----
// A stored meeting document that a listing or a recovery pass could not use:
// left as it is, skipped, and handed to the caller with the reason.
struct CloudMeetingSkippedDocument {
    std::string id;            // the document id as listed
    std::exception_ptr error;  // why it was skipped
};

// The meeting listing with the rows that were skipped.
struct CloudMeetingListing {
    std::vector<SessionRecord> sessions; // newest first
    std::vector<CloudMeetingSkippedDocument> skipped;
};

// What one recovery pass of interrupted meetings did.
struct CloudMeetingRecoveryReport {
    std::int64_t recovered = 0; // meetings written as interrupted
    std::vector<CloudMeetingSkippedDocument> skipped;
};
// ---- end Meetings ----

class CloudMeetingRepository final : public Actor,
                                     public std::enable_shared_from_this<CloudMeetingRepository>,
                                     // ---- Assistant requests ----
                                     public ScopedAssistantRepository,
                                     // ---- Meetings ----
                                     public ScopedCaptureMeetingRepository,
                                     public ScopedMeetingNotesRepository,
                                     public ScopedSessionMutationRepository,
                                     public PendingCloudMeetingReconciling {
                                     // ---- end Meetings ----
public:
    // Fixed at construction.
    struct Switches {
        bool parallelAssistantAdmissionReads = false;
        bool testingSingleRPCAdmission = false;
        bool testingRecordingReliability = false;
        bool testingWriterFencedAdmission = false;
        bool testingLeanWorkspace = false;
        bool testingIncrementalHistory = false;

        bool operator==(const Switches&) const = default;
    };

    struct Options {
        // A scope to bind at once; none binds at the first `scope()`.
        std::optional<CloudWorkspaceScope> scope{};
        bool parallelAssistantAdmissionReads = false;
        std::optional<ManagedNativeOptimizationProfile> profile{};
        // Reads continuous time for the heartbeat, the read-back pause and the
        // admission budget. Not owned; must outlive the store.
        const Clock* clock = nullptr;
        // None: the async kit's timers on `clock` (which a ManualClock drives
        // in tests).
        CloudMeetingSleep sleep{};
    };

    // Limits.
    static constexpr std::size_t maximumPendingWrites = 8;
    static constexpr std::size_t maximumAcknowledgedDocuments = 8;
    static constexpr std::size_t maximumListingRows = 10'000;
    static constexpr std::size_t maximumCachedDocuments = 1'024;
    static constexpr std::int64_t maximumCacheBytes = 33'554'432;
    static constexpr std::int64_t maximumCachedDocumentBytes = 8'388'608;
    static constexpr std::int64_t historyReadSlots = 2;
    static constexpr std::size_t maximumHistoryReadWaiters = 64;
    static constexpr std::size_t maximumEvidenceWaiters = 32;
    static constexpr std::size_t maximumParentWriteIDs = 6;
    static constexpr std::size_t maximumCheckedParents = 64;
    static constexpr int admissionPasses = 4;
    static constexpr std::chrono::seconds admissionBudget{2};
    static constexpr std::chrono::seconds heartbeatPeriod{30};
    static constexpr std::chrono::milliseconds readBackPause{100};
    static constexpr std::chrono::seconds listedRevisionFreshness{15};

    static std::shared_ptr<CloudMeetingRepository> make(boost::asio::any_io_executor executor,
                                                        std::shared_ptr<CloudWorkspaceDocumentStore> client,
                                                        std::shared_ptr<ApplicationWorkGate> gate, Options options);
    ~CloudMeetingRepository();

    // Any thread.
    std::shared_ptr<ApplicationWorkGate> workGate() const override { return workGate_; }
    const Switches& switches() const noexcept { return switches_; }
    // The switches a store over `client` gets with `profile`.
    static Switches switchesFor(const CloudWorkspaceDocumentStore& client,
                                std::optional<ManagedNativeOptimizationProfile> profile,
                                bool parallelAssistantAdmissionReads);

    // ---- Documents (any thread; see MeetingDocuments) ------------------------
    static MeetingSnapshot decodedMeeting(const CloudWorkspaceDocument& document, SessionID expectedID);
    static AssistantRequestRecord decodedRequest(const CloudWorkspaceDocument& document,
                                                 const AssistantRequestIdentity& identity);

    // ---- Scope and reads (strand only) ----------------------------------------

    // The bound scope; binds the client's current scope the first time.
    // accountChanged once closed or when another scope was bound meanwhile.
    boost::asio::awaitable<CloudWorkspaceScope> scope();
    // accountChanged unless the store is open and `scope` is the bound one,
    // before and after the client validates it.
    boost::asio::awaitable<void> check(CloudWorkspaceScope scope);
    // busy when the key already has a writer; the caller releases it when
    // its write ends, whatever the outcome.
    void acquire(const std::string& key);
    void releaseKey(const std::string& key);
    // One document, or none when missing. A tracked read records its revision
    // as the key's baseline unless a newer read or write replaced its epoch.
    boost::asio::awaitable<std::optional<CloudWorkspaceDocument>> document(CloudWorkspaceCollection collection,
                                                                          std::string id, CloudWorkspaceScope scope,
                                                                          bool trackRead,
                                                                          CancellationToken cancellation);
    // Every row of every page, in the order received.
    boost::asio::awaitable<std::vector<CloudWorkspaceEntry>> all(CloudWorkspaceCollection collection,
                                                                 std::optional<std::string> parentID,
                                                                 CloudWorkspaceScope scope,
                                                                 CancellationToken cancellation);
    // The document this store itself acknowledged last, when it is still
    // the baseline and nothing else is in flight for the key.
    std::optional<CloudWorkspaceDocument> leanBaseline(const std::string& key) const;
    // After a conflict: the key's next write is conditional on a fresh read
    // alone, and a read still in flight no longer records its revision.
    void forgetBaseline(const std::string& key);
    std::optional<CloudWorkspaceDocument> listedDocument(const std::string& key, const std::string& revision) const;
    void cacheHistoryDocument(std::optional<CloudWorkspaceDocument> document, const std::string& key);
    // Takes one of the two history read slots, waiting in arrival order.
    boost::asio::awaitable<void> acquireHistoryRead();
    // Hands the slot to the oldest waiter, or frees it.
    void finishHistoryRead();
    // Records a complete meeting listing for the history cache.
    void recordListedSessions(const std::vector<CloudWorkspaceEntry>& rows);

    // ---- Writes (strand only) ---------------------------------------------------

    // Writes conditionally on the baseline, keeping the intent until
    // acknowledged. On return the write is acknowledged and the baseline holds
    // its revision.
    boost::asio::awaitable<void> commit(CloudMeetingCommit write);
    // Sends one intent as a conditional put; for capture writes with a rollout
    // profile, settles an uncertain outcome by reading the document back.
    boost::asio::awaitable<CloudWorkspaceDocument> putExact(CloudWorkspaceCollection collection, std::string id,
                                                            CloudMeetingPendingWrite intent,
                                                            CloudWorkspaceScope scope, bool recoverCaptureFailure,
                                                            CancellationToken cancellation);
    // After a replayed intent was refused as a conflict: the stored document
    // when it carries the intent's write, none when it does not or cannot be read.
    boost::asio::awaitable<std::optional<CloudWorkspaceDocument>> storedReplay(CloudWorkspaceCollection collection,
                                                                               std::string id,
                                                                               CloudMeetingPendingWrite intent,
                                                                               CloudWorkspaceScope scope,
                                                                               CancellationToken cancellation);

    // ---- Writer-fenced admission (strand only) ----------------------------------

    boost::asio::awaitable<std::optional<CloudMeetingFencePlan>> writerFencedAdmissionPlan(
        AssistantRequestRecord record, SessionID parentID, CloudWorkspaceScope scope, CancellationToken cancellation);
    std::optional<std::vector<UUID>> writerFenceWriteIDs(const std::string& parentKey,
                                                         const CloudWorkspaceDocument& observation,
                                                         const AssistantRequestRecord& record);
    // Registers an admission in flight under the parent key; returns its token.
    UUID registerFencedAdmission(const std::string& parentKey, AssistantRequestRecord record,
                                 std::vector<UUID> writeIDs);
    void finishFencedAdmission(const std::string& parentKey, UUID token);
    void releaseParentAdmission(const std::string& parentKey, std::optional<UUID> token);
    boost::asio::awaitable<void> waitForParentWrite(std::string parentKey, ContinuousInstant deadline);
    void resumeParentWriteWaiter(const std::string& parentKey, UUID waiter);
    void resumeParentWriteWaiters(const std::string& parentKey);
    boost::asio::awaitable<void> waitIfParentWriteRemovesFencedEvidence(std::string parentKey, std::string data,
                                                                        CancellationToken cancellation);

    // ---- Leases, shutdown, update readiness (strand only) ----------------------

    void startHeartbeat();
    boost::asio::awaitable<void> renewLeases();
    // Closes the store for good: stops the heartbeat, gives every lease back,
    // forgets the bookkeeping and wakes every waiter. Never fails.
    boost::asio::awaitable<void> shutdown();
    // outcomeUnknown while any write's outcome is open; first forgets what
    // the owners of settled writes already settled.
    void assertSoftwareUpdateReady();

    // Write issues the public operations leave with the store.
    void holdNotesIssue(const std::string& key, std::shared_ptr<MeetingNotesWriteIssue> issue);
    void holdAssistantIssue(const std::string& key, std::shared_ptr<AssistantWriteIssue> issue);
    void holdMutationIssue(const std::string& key, std::shared_ptr<PreparedSessionMutation> mutation);
    void holdDirectCaptureIssue(std::shared_ptr<CaptureWriteIssue> issue);
    void holdDirectAssistantIssue(std::shared_ptr<AssistantWriteIssue> issue);

    // ---- Meetings ----------------------------------------------------------------
    //
    // The meeting ports (any thread: each hops onto the strand). Errors pass
    // through unchanged: CloudWorkspaceError from the workspace and the store,
    // RepositoryError from the meeting rules, the gate's and the capabilities'
    // own errors.

    boost::asio::awaitable<void> createSession(MeetingSnapshot meeting) override;
    boost::asio::awaitable<void> saveCheckpoint(SessionCheckpoint checkpoint) override;
    boost::asio::awaitable<std::vector<SessionRecord>> listSessions() override;
    boost::asio::awaitable<std::optional<MeetingSnapshot>> loadSession(SessionID id) override;
    // Deletes the meeting's request documents first, then the meeting; a
    // meeting already gone counts as deleted.
    boost::asio::awaitable<void> deleteSession(SessionID id) override;
    boost::asio::awaitable<std::int64_t> recoverInterruptedSessions(Date at) override;

    boost::asio::awaitable<std::optional<MeetingSnapshot>> loadCaptureMeeting(
        std::shared_ptr<CaptureStoreOperation> operation) override;
    boost::asio::awaitable<void> createCaptureMeeting(std::shared_ptr<CaptureStoreOperation> operation) override;
    boost::asio::awaitable<void> saveCaptureCheckpoint(std::shared_ptr<CaptureStoreOperation> operation) override;

    boost::asio::awaitable<std::optional<MeetingSnapshot>> loadNotesMeeting(
        std::shared_ptr<MeetingNotesStoreOperation> operation) override;
    boost::asio::awaitable<MeetingNotesProjection> saveNotesCheckpoint(
        std::shared_ptr<MeetingNotesStoreOperation> operation) override;
    boost::asio::awaitable<void> reconcilePendingNotes(std::shared_ptr<MeetingNotesStoreOperation> operation,
                                                       CancellationToken cancellation) override;

    boost::asio::awaitable<std::optional<MeetingSnapshot>> loadMutationSession(
        std::shared_ptr<SessionMutationReceipt> receipt) override;
    boost::asio::awaitable<void> saveSessionMutation(SessionCheckpoint checkpoint,
                                                     std::shared_ptr<SessionMutationReceipt> receipt) override;
    boost::asio::awaitable<void> deleteSessionMutation(std::shared_ptr<SessionMutationReceipt> receipt) override;

    // The listing and the recovery pass with what they skipped (any thread).
    boost::asio::awaitable<CloudMeetingListing> listSessionsReporting();
    boost::asio::awaitable<CloudMeetingRecoveryReport> recoverInterruptedSessionsReporting(Date at);
    // The capture writes of plain calls whose cloud outcome is still open (any thread).
    boost::asio::awaitable<std::vector<std::shared_ptr<CaptureWriteIssue>>> unresolvedDirectCaptureWrites();

    // Meeting operations shared by the store's own operations (strand only).
    boost::asio::awaitable<void> validateRecoveryLink(MeetingSnapshot meeting, CloudWorkspaceScope scope,
                                                      CancellationToken cancellation);
    boost::asio::awaitable<void> create(MeetingSnapshot meeting, CloudWorkspaceScope scope,
                                        bool recoverCaptureFailure, CancellationToken cancellation);
    boost::asio::awaitable<void> checkpoint(SessionCheckpoint checkpoint, CloudWorkspaceScope scope,
                                            bool recoverCaptureFailure, CancellationToken cancellation);
    boost::asio::awaitable<std::optional<MeetingSnapshot>> readSession(SessionID id, CancellationToken cancellation);
    boost::asio::awaitable<void> deleteStoredSession(SessionID id, CancellationToken cancellation);
    // Drops a resolved direct capture issue; keeps `operation`'s while open.
    void retainCapture(const std::shared_ptr<CaptureStoreOperation>& operation);
    // After a direct checkpoint that went out: settles (by owner) and drops
    // the earlier ended direct tries of its meeting.
    void settleEarlierDirectTries(const CaptureStoreOperation& operation);
    // ---- end Meetings ----
    // ---- Assistant requests ------------------------------------------------------
    //
    // Requests owned by meetings, one document each in "requests" under the
    // meeting. The port members may be awaited from any executor; they run
    // on the strand. A conversation's request is refused (invalidRecord).

    // ScopedAssistantRepository.
    boost::asio::awaitable<AssistantStoreReadResult> executeAssistantRead(
        std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) override;
    boost::asio::awaitable<AssistantRequestRecord> executeAssistantWrite(
        std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) override;
    // Ends every active request no writer holds as interrupted. A request
    // that fails on its own (lease gone, unreadable or invalid document or
    // id, revision at the limit, its write refused by the workspace or by a
    // record rule) is skipped, its lease given back, and kept in
    // `assistantRecoverySkips()`; account, connection and open-outcome
    // failures end the pass.
    boost::asio::awaitable<AssistantRepositoryRecoveryReport> executeAssistantRecovery(
        std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) override;

    // AssistantRepository: each admits its own gate work as a direct call.
    boost::asio::awaitable<void> createAssistantRequest(AssistantRequestRecord record,
                                                        CancellationToken cancellation) override;
    boost::asio::awaitable<void> saveAssistantRequest(AssistantRequestRecord record, std::uint64_t expectedRevision,
                                                      CancellationToken cancellation) override;
    boost::asio::awaitable<std::optional<AssistantRequestRecord>> loadAssistantRequest(
        AssistantRequestIdentity identity, CancellationToken cancellation) override;
    boost::asio::awaitable<std::vector<AssistantRequestRecord>> listAssistantRequests(
        AssistantOwner owner, CancellationToken cancellation) override;
    boost::asio::awaitable<AssistantRepositoryRecoveryReport> recoverInterruptedAssistantRequests(
        Date at, CancellationToken cancellation) override;

    // The write issues of direct calls still unresolved, in arrival order
    // (strand only).
    std::vector<std::shared_ptr<AssistantWriteIssue>> unresolvedDirectAssistantWrites();

    // A request document the last recovery pass skipped, and why.
    struct AssistantRecoverySkip {
        std::string documentID;
        std::exception_ptr error;
    };
    // The skips of the last recovery pass, in listing order (strand only).
    std::vector<AssistantRecoverySkip> assistantRecoverySkips() const;

    // Pauses before the meeting re-reads of a request still waiting for its
    // meeting's save, and the budget from the first failed check.
    static constexpr std::chrono::milliseconds meetingReReadPauses[3] = {std::chrono::milliseconds(100),
                                                                         std::chrono::milliseconds(200),
                                                                         std::chrono::milliseconds(400)};
    static constexpr std::chrono::seconds meetingContextBudget{2};

    // The request members (strand only).

    // The stored record of `identity`, or none; invalidRecord for a
    // conversation owner.
    boost::asio::awaitable<std::optional<AssistantRequestRecord>> request(AssistantRequestIdentity identity,
                                                                          CloudWorkspaceScope scope, bool trackRead,
                                                                          CancellationToken cancellation);
    struct AdmissionDocuments {
        // None when the meeting was at `knownParentRevision`.
        std::optional<MeetingSnapshot> parent;
        std::string parentRevision;
        std::optional<CloudWorkspaceDocument> request;
    };
    // The parent meeting and the request document, untracked; parentMissing
    // when the meeting is gone. In parallel, the two reads are child tasks:
    // a failure cancels the other one and waits for it to end. A meeting
    // still at `knownParentRevision` (one decoded and checked before) is not
    // decoded again.
    boost::asio::awaitable<AdmissionDocuments> assistantAdmissionDocuments(
        SessionID parentID, std::string requestID, CloudWorkspaceScope scope, bool parallel,
        CancellationToken cancellation, std::optional<std::string> knownParentRevision = std::nullopt);
    // The record's data once it fits its meeting; a new submission may wait
    // for the meeting's save to land (re-reads after 100, 200, 400 ms within
    // 2 s of host time), then AssistantMeetingContextPending.
    boost::asio::awaitable<std::string> validatedMeetingRequest(AssistantRequestRecord record, MeetingSnapshot parent,
                                                                AssistantStoreWriteMode mode, CloudWorkspaceScope scope,
                                                                std::string pendingKey, CancellationToken cancellation);
    // The one writer of request documents; returns once acknowledged.
    boost::asio::awaitable<void> writeRequest(AssistantRequestRecord record, AssistantStoreWriteMode mode,
                                              CloudWorkspaceScope scope, CancellationToken cancellation);
    // Every request of the meeting, newest first.
    boost::asio::awaitable<std::vector<AssistantRequestRecord>> history(AssistantOwner owner, CloudWorkspaceScope scope,
                                                                        CancellationToken cancellation);
    // ---- end of assistant requests ----------------------------------------------

#if defined(NIMBRA_TESTING_SEAMS)
    // ---- Inspection for tests (strand only) ------------------------------------

    struct Inspection {
        bool closed = false;
        std::optional<CloudWorkspaceScope> boundScope;
        std::map<std::string, std::string> baselines;
        std::map<std::string, CloudMeetingPendingWrite> pending;
        std::vector<std::string> acknowledgedOrder;
        std::vector<std::string> leased;
        std::vector<std::string> historyCacheOrder;
        std::int64_t historyCacheBytes = 0;
        std::int64_t historyReaders = 0;
        std::size_t historyReadWaiters = 0;
        std::map<std::string, std::vector<UUID>> reservedParentWriteIDs;
        std::size_t evidenceWaiters = 0;
        bool heartbeatRunning = false;
        std::optional<CloudWorkspaceDocument> admissionParent;
    };
    Inspection inspectForTesting() const;
    // Enters a pending delete, as the delete operation does while in flight.
    void setPendingDeleteForTesting(const std::string& key, std::optional<std::pair<std::string, UUID>> entry);
#endif

    struct State;

private:
    CloudMeetingRepository(boost::asio::any_io_executor executor, std::shared_ptr<CloudWorkspaceDocumentStore> client,
                           std::shared_ptr<ApplicationWorkGate> gate, Options options);

    boost::asio::awaitable<void> sleepUntil(ContinuousInstant deadline, CancellationToken cancellation);
    ContinuousInstant now() const;
    void recordAcknowledgement(const std::string& key, CloudWorkspaceCollection collection, const std::string& id,
                               const CloudWorkspaceDocument& acknowledged, const CloudWorkspaceScope& scope);
    boost::asio::awaitable<CloudWorkspaceDocument> send(const CloudMeetingCommit& write,
                                                        const CloudMeetingPendingWrite& intent);
    boost::asio::awaitable<void> commitSteps(CloudMeetingCommit& write, const std::string& key);
    bool recordSupportedBy(const AssistantRequestRecord& record, const std::string& meetingData) const;
    // ---- Assistant requests (strand only) ----
    boost::asio::awaitable<AssistantStoreReadResult> assistantReadOnStrand(std::shared_ptr<AssistantStoreOperation> op,
                                                                         CancellationToken cancellation);
    boost::asio::awaitable<AssistantRequestRecord> assistantWriteOnStrand(std::shared_ptr<AssistantStoreOperation> op,
                                                                        CancellationToken cancellation);
    boost::asio::awaitable<AssistantRepositoryRecoveryReport> assistantRecoveryOnStrand(
        std::shared_ptr<AssistantStoreOperation> op, CancellationToken cancellation);
    boost::asio::awaitable<void> writeRequestSteps(const AssistantRequestRecord& record,
                                                   const AssistantStoreWriteMode& mode, const CloudWorkspaceScope& scope,
                                                   const std::string& key, CancellationToken cancellation);
    // True when a fast admission wrote the request; false: take the read path.
    // The meeting revision the context of the request at `requestKey` was
    // last checked against, when that check still holds for the meeting's
    // current revision without reading it: this writer holds the meeting's
    // lease (no one else can change it) and its own last write or read of
    // it saw that revision, with none of its own writes in flight.
    std::optional<std::string> unchangedCheckedParent(const std::string& requestKey, const std::string& meetingKey,
                                                      const CloudWorkspaceScope& scope) const;
    // Notes (or, for a request that is no longer active, forgets) the
    // meeting revision a stored request's context was checked against.
    void recordCheckedParent(const std::string& requestKey, const AssistantRequestRecord& record,
                             const std::string& parentRevision);
    boost::asio::awaitable<bool> admitSubmittedRequest(const AssistantRequestRecord& record,
                                                       const CloudWorkspaceScope& scope, const std::string& key,
                                                       CancellationToken cancellation);
    boost::asio::awaitable<std::optional<CloudWorkspaceDocument>> meetingReRead(SessionID id, CloudWorkspaceScope scope,
                                                                               HostInstant deadline,
                                                                               CancellationToken cancellation);
    boost::asio::awaitable<void> saveDirectly(AssistantRequestRecord record, AssistantStoreWriteMode mode,
                                              CancellationToken cancellation);
    // Keeps the issue of a finished direct call while it is unresolved.
    void retainAssistant(const std::shared_ptr<AssistantStoreOperation>& operation);

    // ---- Meetings ----
    boost::asio::awaitable<CloudMeetingListing> listOnStore();
    boost::asio::awaitable<std::optional<MeetingSnapshot>> loadOnStore(SessionID id);
    boost::asio::awaitable<void> deleteOnStore(SessionID id);
    boost::asio::awaitable<CloudMeetingRecoveryReport> recoverOnStore(Date at);
    // A recovery pass's lease on one active document: taken; held by another
    // live writer (skip it quietly); or the document is gone since the
    // listing (`gone` holds the failure to report). Other failures throw.
    struct RecoveryLease {
        bool taken = false;
        std::exception_ptr gone;
    };
    boost::asio::awaitable<RecoveryLease> leaseForRecovery(CloudWorkspaceCollection collection,
                                                           const std::string& id, CloudWorkspaceScope scope,
                                                           CancellationToken cancellation);
    boost::asio::awaitable<void> createOnStore(MeetingSnapshot meeting);
    boost::asio::awaitable<void> saveCheckpointOnStore(SessionCheckpoint checkpoint);
    boost::asio::awaitable<std::optional<MeetingSnapshot>> loadCaptureOnStore(
        std::shared_ptr<CaptureStoreOperation> operation);
    // Reads the meeting under a claimed read receipt; `finish` ends the
    // receipt on every path.
    boost::asio::awaitable<std::optional<MeetingSnapshot>> readFinishing(SessionID id, std::function<void()> finish);
    boost::asio::awaitable<void> writeCaptureOnStore(std::shared_ptr<CaptureStoreOperation> operation, bool creates);
    boost::asio::awaitable<std::optional<MeetingSnapshot>> loadNotesOnStore(
        std::shared_ptr<MeetingNotesStoreOperation> operation);
    boost::asio::awaitable<MeetingNotesProjection> saveNotesOnStore(
        std::shared_ptr<MeetingNotesStoreOperation> operation);
    boost::asio::awaitable<void> reconcileNotesOnStore(std::shared_ptr<MeetingNotesStoreOperation> operation,
                                                       CancellationToken cancellation);
    boost::asio::awaitable<std::optional<MeetingSnapshot>> loadMutationOnStore(
        std::shared_ptr<SessionMutationReceipt> receipt);
    boost::asio::awaitable<void> saveMutationOnStore(SessionCheckpoint checkpoint,
                                                     std::shared_ptr<SessionMutationReceipt> receipt);
    boost::asio::awaitable<void> deleteMutationOnStore(std::shared_ptr<SessionMutationReceipt> receipt);
    boost::asio::awaitable<std::vector<std::shared_ptr<CaptureWriteIssue>>> unresolvedDirectCaptureOnStore();
    boost::asio::awaitable<void> deleteRequestsOf(SessionID id, CloudWorkspaceScope scope,
                                                  CancellationToken cancellation);
    boost::asio::awaitable<void> replayIntent(const std::string& key, SessionID id, CloudWorkspaceScope scope,
                                              CancellationToken cancellation);
    // Drops everything the store keeps for a deleted meeting and its requests.
    void forgetMeeting(SessionID id);
    // ---- end Meetings ----

    std::shared_ptr<ApplicationWorkGate> workGate_;
    std::shared_ptr<CloudWorkspaceDocumentStore> client_;
    Switches switches_;
    const Clock* clock_;
    CloudMeetingSleep sleep_;
    std::unique_ptr<State> state_; // strand only
};

} // namespace nimbra
