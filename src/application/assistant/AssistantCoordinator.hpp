#pragma once

// The actor that owns the life of every assistant request of the signed-in
// workspace: it admits requests through the work gate, keeps their records,
// runs one flight per running request, writes the records durably through
// the request store, cancels, retries and edits requests, reads history, and
// publishes its state to observers.
//
//     auto coordinator = AssistantCoordinator::make(executor, store, provider, clock, gate, profile, recaps);
//     AssistantCoordinatorUpdates updates = co_await coordinator->updates();
//     while (auto snapshot = co_await updates.next()) { … }   // current first, then the newest unread
//
// The coordinator reaches its store and provider only through the admitted
// ports, and only when both report the coordinator's own gate object.
//
// Thread-safety: an actor. Every member may be awaited from any executor and
// runs on the coordinator's strand; `workGate()` and
// `assistantGateCompatible()` are constants readable from any thread. The
// coordinator must outlive its calls (hold the shared_ptr); its flights keep
// it alive until they end.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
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

#include "application/assistant/AssistantCommands.hpp"
#include "application/assistant/AssistantCoordinatorSnapshot.hpp"
#include "application/assistant/AssistantCredentialCommands.hpp"
#include "application/assistant/AssistantCreationLatch.hpp"
#include "application/assistant/AssistantCredits.hpp"
#include "application/assistant/AssistantPorts.hpp"
#include "application/session/SessionClock.hpp"
#include "domain/Account.hpp"
#include "foundation/UUID.hpp"
#include "foundation/async/Actor.hpp"
#include "foundation/async/AsyncStream.hpp"
#include "foundation/async/CancellationToken.hpp"
#include "foundation/async/Task.hpp"

namespace nimbra {

class AssistantCoordinator;
class MeetingRecapStore;

// One observer's view of the coordinator's publications. The first `next()`
// gives the current snapshot; each later one waits for a publication and
// gives the state as it is when read, so a slow reader skips revisions but
// never falls behind, and no snapshot is built that nobody reads.
// Destroying it (or `cancel()`) ends the subscription.
class AssistantCoordinatorUpdates {
public:
    AssistantCoordinatorUpdates(AsyncStream<std::uint64_t> notifications, std::weak_ptr<AssistantCoordinator> coordinator)
        : notifications_(std::move(notifications)), coordinator_(std::move(coordinator)) {}

    // Nothing once the subscription ended or the coordinator is gone.
    boost::asio::awaitable<std::optional<AssistantCoordinatorSnapshot>> next(CancellationToken cancellation = {});
    void cancel() { notifications_.cancel(); }

private:
    AsyncStream<std::uint64_t> notifications_;
    std::weak_ptr<AssistantCoordinator> coordinator_;
};

class AssistantCoordinator final : public Actor, public std::enable_shared_from_this<AssistantCoordinator> {
public:
    // Without a gate: the admitted store's gate, else a new gate with the
    // standard limits. `profile` (the rollout profile) switches on spaced
    // checkpoints of every delta and, with its parallel admission, the
    // parallel opening of meeting questions. `recaps` may be null.
    static std::shared_ptr<AssistantCoordinator> make(boost::asio::any_io_executor executor,
                                                      std::shared_ptr<AssistantRepository> repository,
                                                      std::shared_ptr<AssistantProvider> provider, SessionClock clock,
                                                      std::shared_ptr<ApplicationWorkGate> workGate,
                                                      std::optional<ManagedNativeOptimizationProfile> profile,
                                                      std::shared_ptr<MeetingRecapStore> recaps);

    const std::shared_ptr<ApplicationWorkGate>& workGate() const noexcept { return workGate_; }
    // The store and the provider are both admitted ports bound to workGate().
    bool assistantGateCompatible() const noexcept { return assistantGateCompatible_; }
    bool testingRecordingReliability() const noexcept { return testingRecordingReliability_; }
    bool testingParallelAdmission() const noexcept { return testingParallelAdmission_; }

    // Start-up recovery of the requests left active when the application last
    // stopped, meetings first, then conversations; once. A kind whose store
    // fails stays unavailable for the coordinator's life. incompatibleGate
    // without admitted ports on its gate; busy while a recovery runs.
    boost::asio::awaitable<AssistantRepositoryRecoveryReport> initialize();
    // Never fails: credentialUnavailable for any failure.
    boost::asio::awaitable<AssistantProviderReadiness> readiness(AssistantModelConfiguration configuration);
    // The owner's requests as the coordinator now knows them: stored ones
    // merged with those in memory, in snapshot order.
    boost::asio::awaitable<std::vector<AssistantRequestRecord>> history(AssistantOwner owner);

    // The readiness check that follows a personal-key save, under that
    // command's reservation. incompatibleGate without an admitted provider.
    boost::asio::awaitable<AssistantProviderReadiness> readiness(std::shared_ptr<AssistantCredentialExecution> continuing,
                                                                 CancellationToken cancellation);
    // Starts a request and returns its identity right after the launch: the
    // record exists in memory (preparing, published) and its flight runs.
    boost::asio::awaitable<AssistantRequestIdentity> submit(AssistantContextAssembly assembly,
                                                            AssistantModelConfiguration configuration,
                                                            std::optional<RequestID> retryOfRequestID,
                                                            std::optional<ScreenContextImage> image);
    // Runs one admitted command. Throws only before claiming it
    // (incompatibleGate, the claim's refusal); every later failure is the
    // execution's result. The caller calls the execution's finish() once.
    boost::asio::awaitable<std::shared_ptr<AssistantCommandExecution>> executeAssistant(
        PreparedAssistantCommand::Pointer command, CancellationToken cancellation);
    // Stops a running request and returns once its flight has ended; nothing
    // for one that is not running. Never fails.
    boost::asio::awaitable<void> cancel(AssistantRequestIdentity identity);
    boost::asio::awaitable<void> cancelAll(AssistantOwner owner);
    boost::asio::awaitable<void> cancelAll();
    // The meeting or conversation was deleted: its requests disappear and
    // stop, and it is refused from now on. Never fails.
    boost::asio::awaitable<void> forgetDeletedOwner(AssistantOwner owner);
    // A new request from the stored record of a finished one.
    boost::asio::awaitable<AssistantRequestIdentity> retry(AssistantRequestIdentity identity);
    boost::asio::awaitable<void> editGeneratedNotes(AssistantRequestIdentity identity, std::string text);

    // The current state. Also forgets ownerships whose reservation ended and
    // write issues that were resolved.
    boost::asio::awaitable<AssistantCoordinatorSnapshot> snapshot();
    // A new subscription; see AssistantCoordinatorUpdates.
    boost::asio::awaitable<AssistantCoordinatorUpdates> updates();

    struct Components; // what `make` assembles
    AssistantCoordinator(boost::asio::any_io_executor executor, Components components);
    ~AssistantCoordinator();

private:
    friend class AssistantCoordinatorUpdates;

    // One running request.
    struct Flight {
        UUID token; // the attempt's nonce; work of a replaced flight is dropped
        AssistantOwner owner;
        std::optional<ScreenContextImage> image;
        PreparedAssistantCommand::Pointer command;
        ApplicationWorkLease root;
        std::shared_ptr<AssistantCreditScope> writer; // carries the request's store writes
        std::shared_ptr<AssistantCreationLatch> created;
        bool direct = false; // launched by submit/retry: the flight returns the root lease
        // Tripped by a cancel or a cancelled caller: ends provider waits and
        // local input at once. Store calls never take it.
        CancellationToken cancellation{};
        Task<void> cancelTask{};
        Task<void> task{};
        bool cancelled = false;
        bool completing = false;
        std::uint64_t durableRevision = 0;
        Task<void> streamingCheckpointTask{};
        std::shared_ptr<const AssistantRequestRecord> pendingStreamingCheckpoint{};
        std::exception_ptr streamingCheckpointError{};
        std::optional<std::uint64_t> lastStreamingCheckpointStart{};
        struct Delay {
            UUID id;
            Task<void> task;
        };
        std::optional<Delay> streamingCheckpointDelay{};
    };

    struct State {
        std::unordered_map<AssistantRequestIdentity, std::shared_ptr<AssistantOwnership>> owners;
        std::unordered_map<AssistantOwner, AssistantStoreReadResult> projections;
        std::unordered_map<AcceptedWriteID, std::shared_ptr<AssistantWriteIssue>> issues;
        // Records shared read-only with snapshots and checkpoints; a record is
        // copied only when changed while one of those still holds it. Made
        // mutable so that an unshared record may change in place.
        std::unordered_map<AssistantRequestIdentity, std::shared_ptr<AssistantRequestRecord>> records;
        // The published order of `records`; order keys never change.
        std::map<AssistantSnapshotPolicy::OrderKey, AssistantRequestIdentity, AssistantSnapshotPolicy::Before> order;
        std::unordered_map<AssistantRequestIdentity, Flight> flights;
        std::unordered_set<AssistantOwner> deletedOwners; // never emptied
        std::unordered_set<AssistantRequestIdentity> editing;
        bool initialized = false;
        bool initializing = false;
        AssistantRepositoryRecoveryReport recoveryReport;
        std::uint64_t revision = 0;
        std::optional<std::string> lastError;
        std::unordered_map<UUID, AsyncStream<std::uint64_t>::Continuation> observers;
    };

    // What an admitted command's execution will carry.
    struct Execution {
        AssistantCommandOutcome result{std::in_place_index<1>};
        std::optional<AssistantStoreReadResult> ownerProjection;
        std::optional<std::string> projectionError;
        bool closesOwnership = true;
    };

    // ---- Admitted commands (on the strand) ----
    // Throws only before the claim (incompatibleGate, the claim's refusal).
    boost::asio::awaitable<std::shared_ptr<AssistantCommandExecution>> execute(PreparedAssistantCommand::Pointer command,
                                                                               CancellationToken cancellation);
    boost::asio::awaitable<void> dispatch(const PreparedAssistantCommand::Pointer& command,
                                          const ApplicationWorkLease& root, const CancellationToken& cancellation,
                                          Execution& execution);
    std::shared_ptr<AssistantCommandExecution> finishExecution(const PreparedAssistantCommand::Pointer& command,
                                                               const ApplicationWorkLease& root, Execution execution);
    boost::asio::awaitable<void> executeHistory(const PreparedAssistantCommand::Pointer& command,
                                                const ApplicationWorkLease& root, AssistantOwner owner,
                                                Execution& execution);
    boost::asio::awaitable<void> executePreview(const PreparedAssistantCommand::Pointer& command,
                                                const ApplicationWorkLease& root, AssistantContextAssembly assembly,
                                                Execution& execution);
    boost::asio::awaitable<void> executeReadiness(const PreparedAssistantCommand::Pointer& command,
                                                  AssistantModelConfiguration configuration,
                                                  const CancellationToken& cancellation, Execution& execution);
    boost::asio::awaitable<void> executeSubmit(const PreparedAssistantCommand::Pointer& command,
                                               const ApplicationWorkLease& root, const CancellationToken& cancellation,
                                               Execution& execution);
    boost::asio::awaitable<void> executeCancel(const PreparedAssistantCommand::Pointer& command, Execution& execution);
    boost::asio::awaitable<void> executeEdit(const PreparedAssistantCommand::Pointer& command,
                                             const ApplicationWorkLease& root, AssistantCommandPayload::Edit edit,
                                             Execution& execution);
    boost::asio::awaitable<void> executeRepair(const PreparedAssistantCommand::Pointer& command,
                                               const ApplicationWorkLease& root,
                                               std::shared_ptr<AssistantWriteIssue> issue, Execution& execution);
    // Waits until the flight's task has ended; at once without one.
    boost::asio::awaitable<void> waitForFlight(const AssistantRequestIdentity& identity);
    boost::asio::awaitable<void> executeRecovery(const PreparedAssistantCommand::Pointer& command,
                                                 const ApplicationWorkLease& root, Date at, AssistantOwnerKind kind,
                                                 Execution& execution);

    // ---- Plain entries (on the strand) ----
    // Runs a command the coordinator prepared itself; one refused before its
    // claim is withdrawn before the error goes on.
    boost::asio::awaitable<std::shared_ptr<AssistantCommandExecution>> executeOwn(PreparedAssistantCommand::Pointer command);
    boost::asio::awaitable<AssistantRepositoryRecoveryReport> initializeOnActor();
    boost::asio::awaitable<AssistantProviderReadiness> readinessOnActor(AssistantModelConfiguration configuration);
    boost::asio::awaitable<std::vector<AssistantRequestRecord>> historyOnActor(AssistantOwner owner);
    boost::asio::awaitable<AssistantRequestIdentity> submitOnActor(AssistantContextAssembly assembly,
                                                                   AssistantModelConfiguration configuration,
                                                                   std::optional<RequestID> retryOfRequestID,
                                                                   std::optional<ScreenContextImage> image);
    // A claimed direct command launched; on a refused launch the reservation
    // and the root go back before the error does.
    AssistantRequestIdentity launchDirect(const PreparedAssistantCommand::Pointer& command);
    boost::asio::awaitable<void> cancelOnActor(AssistantRequestIdentity identity);
    boost::asio::awaitable<void> cancelAllOnActor(std::optional<AssistantOwner> owner);
    boost::asio::awaitable<void> forgetDeletedOwnerOnActor(AssistantOwner owner);
    boost::asio::awaitable<AssistantRequestIdentity> retryOnActor(AssistantRequestIdentity identity);
    boost::asio::awaitable<void> editOnActor(AssistantRequestIdentity identity, std::string text);

    // What one flight's body works with, from its start to its end.
    struct FlightRun {
        AssistantRequestIdentity identity;
        UUID token;
        AssistantRequestRecord record; // as launched
        PreparedAssistantCommand::Pointer command;
        ApplicationWorkLease writeLease; // the root of every store operation of the flight
        CancellationToken cancellation;   // the flight's own
        Task<std::shared_ptr<AssistantPreparedLocalInput>> localInput; // empty without preparation
        std::optional<std::string> recapMessage;
        bool recordCreated = false;
        bool providerOutcomeUnknown = false; // the provider may have received the request
    };

    // ---- Launch and flights (on the strand) ----
    // Checks a claimed submit and starts its flight; changes nothing when it
    // throws. Never suspends.
    std::pair<AssistantRequestIdentity, std::shared_ptr<AssistantCreationLatch>> launch(
        PreparedAssistantCommand::Pointer command, ApplicationWorkLease root, bool direct);
    // The flight task's body.
    boost::asio::awaitable<void> run(AssistantRequestIdentity identity, UUID token);
    // Gives back the flight's reservation, credit and (direct) root, tells a
    // waiting submit, and removes the flight while it is still this one.
    void endFlight(const AssistantRequestIdentity& identity, const Flight& held);
    boost::asio::awaitable<void> flightBody(FlightRun& run);
    // Creation, readiness, local input and the hand-over to the provider.
    boost::asio::awaitable<AssistantProviderEventStream> openFlight(FlightRun& run);
    boost::asio::awaitable<AssistantProviderEventStream> openInParallel(FlightRun& run, AssistantRequestRecord record);
    boost::asio::awaitable<AssistantRequestRecord> createRecord(const FlightRun& run, AssistantRequestRecord record,
                                                                AssistantStoreWriteMode mode);
    // The creation was acknowledged: the record is shown, the latch told.
    void created(FlightRun& run, const AssistantRequestRecord& stored, std::optional<AssistantStoreReadResult> projection,
                 std::optional<std::string> projectionError);
    boost::asio::awaitable<void> checkReadiness(FlightRun& run);
    boost::asio::awaitable<std::shared_ptr<AssistantPreparedLocalInput>> awaitLocalInput(FlightRun& run);
    std::shared_ptr<AssistantProviderOperation> streamOperation(const FlightRun& run,
                                                                std::optional<std::string> admissionDocument) const;
    boost::asio::awaitable<AssistantProviderReply> callProvider(std::shared_ptr<AssistantProviderOperation> operation,
                                                                std::shared_ptr<AssistantPreparedLocalInput> prepared,
                                                                CancellationToken cancellation) const;
    // The provider's events applied to the record, until it completes.
    boost::asio::awaitable<void> streamPhase(FlightRun& run, AssistantProviderEventStream events);
    boost::asio::awaitable<void> completeRequest(FlightRun& run, std::optional<AssistantUsage> usage);
    // Ends the request after `error` with its final state.
    boost::asio::awaitable<void> endAfterError(FlightRun& run, std::exception_ptr error);

    // ---- Durable writes and streaming checkpoints (on the strand) ----
    // Largest canonical encoding of a record that is written.
    static constexpr std::size_t maximumRecordBytes = 262'144;
    // Start to start, between two streaming writes under a rollout profile.
    static constexpr std::uint64_t checkpointSpacingMicroseconds = 1'000'000;

    // The flight of `identity` while it still carries `token`, else null.
    Flight* liveFlight(const AssistantRequestIdentity& identity, const UUID& token);
    // Throws once the flight may no longer deliver: CancellationError (gone,
    // replaced, cancelled, owner deleted, cancel pending in the gate), the
    // gate's admission errors, or the recorded streaming failure.
    void requireDelivery(const AssistantRequestIdentity& identity, const UUID& token);
    // requestUnavailable when the coordinator holds no record.
    std::shared_ptr<const AssistantRequestRecord> current(const AssistantRequestIdentity& identity) const;
    // Queues the newest record for a streaming write; never waits, never fails.
    void enqueueStreamingCheckpoint(std::shared_ptr<const AssistantRequestRecord> record, const UUID& token);
    boost::asio::awaitable<void> persistStreamingCheckpoints(AssistantRequestIdentity identity, UUID token);
    boost::asio::awaitable<bool> waitForStreamingCheckpoint(AssistantRequestIdentity identity, UUID token,
                                                            std::uint64_t microseconds);
    // Returns once no streaming write runs for the flight.
    boost::asio::awaitable<void> drainStreamingCheckpoint(AssistantRequestIdentity identity, bool discardPending);
    // A durable write of the flight's record at `expected`.
    boost::asio::awaitable<void> checkpoint(AssistantRequestRecord record, std::uint64_t expected, bool refreshOwner);
    // Writes revision `expected` + 1, adopts what the store acknowledged and
    // returns it.
    boost::asio::awaitable<AssistantRequestRecord> writeCheckpoint(AssistantRequestRecord record,
                                                                   std::uint64_t expected,
                                                                   PreparedAssistantCommand::Pointer command,
                                                                   ApplicationWorkLease root, bool refreshOwner);
    boost::asio::awaitable<AssistantStoreReadResult> refreshProjection(AssistantOwner owner,
                                                                       PreparedAssistantCommand::Pointer command,
                                                                       ApplicationWorkLease root);
    // The stored form of a write: the record as given, or a failure of the
    // acknowledgement (receiverNotAcknowledged, invalidRecord).
    boost::asio::awaitable<AssistantRequestRecord> sendWrite(AssistantRequestRecord record,
                                                             AssistantStoreWriteMode mode,
                                                             PreparedAssistantCommand::Pointer command,
                                                             ApplicationWorkLease root);

    // ---- Provider cancel and unsaved results (on the strand) ----
    // Asks the provider once per flight to cancel the attempt; never fails.
    boost::asio::awaitable<void> cancelProvider(AssistantRequestIdentity identity);
    // Shows a result that could not be stored as failed (storage), in memory.
    void showUnsavedFailure(const AssistantRequestIdentity& identity, const AssistantOwner& owner,
                            std::optional<bool> providerOutcomeUnknown);

    // ---- State and publication (on the strand) ----
    AssistantCoordinatorSnapshot buildSnapshot();
    // Advances the revision and tells every observer.
    void publish();
    // notInitialized, sessionUnavailable, or backendUnavailable of the kind.
    void requireOwner(const AssistantOwner& owner) const;
    void removeObserver(const UUID& id);

    // ---- Records (on the strand) ----
    const AssistantRequestRecord* record(const AssistantRequestIdentity& identity) const;
    // Stores a copy of `record` under its identity.
    void storeRecord(const AssistantRequestRecord& record);
    // Changes the stored record in place, or a copy of it while a snapshot
    // holds it. Nothing when there is none; returns whether there was one.
    template <class Change>
    bool changeRecord(const AssistantRequestIdentity& identity, Change&& change);
    void forgetRecord(const AssistantRequestIdentity& identity);

    const boost::asio::any_io_executor executor_;
    const std::shared_ptr<AssistantRepository> repository_;
    const std::shared_ptr<AssistantProvider> provider_;
    const SessionClock clock_;
    const bool testingRecordingReliability_;
    const bool testingParallelAdmission_;
    const std::shared_ptr<MeetingRecapStore> testingMeetingRecap_;
    const std::shared_ptr<ApplicationWorkGate> workGate_;
    const std::shared_ptr<ScopedAssistantRepository> scopedRepository_;
    const std::shared_ptr<ScopedAssistantProvider> scopedProvider_;
    const bool assistantGateCompatible_;
    State state_; // on the strand only
};

template <class Change>
bool AssistantCoordinator::changeRecord(const AssistantRequestIdentity& identity, Change&& change) {
    auto found = state_.records.find(identity);
    if (found == state_.records.end()) return false;
    std::shared_ptr<AssistantRequestRecord>& held = found->second;
    if (held.use_count() != 1) {
        // Shared: a snapshot or a checkpoint reads it, maybe on another thread.
        held = std::make_shared<AssistantRequestRecord>(*held);
    } else {
        // Alone: nobody else can reach the record but through this map, on
        // this strand. The last other holder may have let go on another
        // thread; its release of the count happens before the change below
        // only through this fence (`use_count` reads the count relaxed).
        std::atomic_thread_fence(std::memory_order_acquire);
    }
    change(*held);
    return true;
}

} // namespace nimbra
