/*
 * Holds the coordinator's construction, its shared state helpers and its plain queries. Entry
 * points that need state hop onto the strand through callOnActor and run a counterpart there,
 * which may touch state_. After awaiting a port, a coroutine calls reenter() before it uses state
 * again. A change reaches observers through publish(), which updates the capture owner, raises the
 * revision and yields a fresh snapshot to each. Replacing commandToken makes work begun under the
 * earlier token fail in check(), so overtaken commands end as cancelled.
 */
#include "application/session/SessionCoordinator.hpp"

#include <algorithm>
#include <cassert>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "application/session/ScopedMeetingNotesRepository.hpp"
#include "application/session/SessionCoordinatorState.hpp"
#include "application/workgate/CoordinatorError.hpp"
#include "application/workspace/CloudWorkspace.hpp"
#include "application/workspace/CloudWorkspaceError.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra {

namespace asio = boost::asio;

namespace {

// Having any profile turns recordingReliability on; the other switches depend on which profile it
// is.
SessionCoordinator::Switches switchesOf(std::optional<ManagedNativeOptimizationProfile> profile) {
    SessionCoordinator::Switches s;
    if (!profile) return s; // no profile: every switch off
    s.recordingReliability = true;
    s.transcriptFreshness = ManagedOptimizationSwitches::usesTranscriptFreshness(*profile);
    s.backgroundWriter = ManagedOptimizationSwitches::usesBackgroundTranscriptWriter(*profile);
    // Batching needs the background writer: a profile that asks for batched writes without it ends
    // up with batchedWrites false.
    s.batchedWrites = ManagedOptimizationSwitches::usesBatchedTranscriptWrites(*profile) && s.backgroundWriter;
    return s;
}

// Returns an empty view for missing, which userMessage handles itself before it calls this.
std::string_view cloudCauseText(CloudWorkspaceError::Code code) {
    using C = CloudWorkspaceError::Code;
    switch (code) {
    case C::signedOut:
    case C::accountChanged: return "The sign-in session changed or expired.";
    case C::conflict:
    case C::parentChanged: return "The meeting's cloud version changed.";
    case C::busy: return "The meeting's cloud editing ownership is unavailable.";
    case C::invalid: return "The saved meeting data could not be validated.";
    case C::unavailable: return "Cloud storage could not be reached; the latest save is unconfirmed.";
    case C::limit: return "A cloud storage or meeting size limit was reached.";
    case C::outcomeUnknown: return "The latest cloud save could not be confirmed.";
    case C::temporarilyLimited: return "Cloud sync is temporarily busy; the latest save could not be confirmed.";
    case C::missing: break;
    }
    return {};
}

} // namespace

// The casts read repository_ and capture_, not the moved-from parameters, so those members must be
// declared before scopedRepository_ and scopedCapture_. A port without the admitted interface
// leaves its scoped pointer null.
SessionCoordinator::SessionCoordinator(const asio::any_io_executor& executor,
                                       std::shared_ptr<MeetingRepository> repository,
                                       std::shared_ptr<MeetingCaptureService> capture, SessionClock clock,
                                       std::shared_ptr<ApplicationWorkGate> workGate,
                                       std::optional<ManagedNativeOptimizationProfile> profile)
    : Actor(executor), executor_(executor), repository_(std::move(repository)), capture_(std::move(capture)),
      scopedRepository_(std::dynamic_pointer_cast<ScopedCaptureMeetingRepository>(repository_)),
      scopedCapture_(std::dynamic_pointer_cast<ScopedMeetingCaptureService>(capture_)), clock_(std::move(clock)),
      switches_(switchesOf(profile)), state_(std::make_unique<State>()) {
    // The store's own gate: its notes port's first, else its capture port's.
    std::shared_ptr<ApplicationWorkGate> storeGate;
    if (auto notes = std::dynamic_pointer_cast<ScopedMeetingNotesRepository>(repository_)) {
        storeGate = notes->workGate();
    } else if (scopedRepository_) {
        storeGate = scopedRepository_->workGate();
    }
    std::shared_ptr<ApplicationWorkGate> captureGate = scopedCapture_ ? scopedCapture_->workGate() : nullptr;
    // The first gate present wins: the caller's, the store's, the capture service's, then a new
    // one. With store gate A, capture gate B and none from the caller, workGate_ is A, notes are
    // compatible and capture is not.
    workGate_ = workGate ? workGate : storeGate ? storeGate : captureGate ? captureGate
                                                                          : std::make_shared<ApplicationWorkGate>();
    // A store that offers no gate counts as compatible, as nothing can disagree.
    notesGateCompatible_ = !storeGate || storeGate == workGate_;
    // Capture needs the notes gate to match as well. If the caller passes C, the capture service
    // uses C and the store uses A, both flags are false.
    captureGateCompatible_ = notesGateCompatible_ && (!captureGate || captureGate == workGate_);
    // Cloud storage is recognised by the reconciling interface the repository implements, not by a
    // setting.
    usesCloudWorkspace_ = dynamic_cast<PendingCloudMeetingReconciling*>(repository_.get()) != nullptr;
}

// Entry points call shared_from_this(), which requires that a shared_ptr already owns the
// coordinator.
std::shared_ptr<SessionCoordinator> SessionCoordinator::make(const asio::any_io_executor& executor,
                                                             std::shared_ptr<MeetingRepository> repository,
                                                             std::shared_ptr<MeetingCaptureService> capture,
                                                             SessionClock clock,
                                                             std::shared_ptr<ApplicationWorkGate> workGate,
                                                             std::optional<ManagedNativeOptimizationProfile> profile) {
    return std::make_shared<SessionCoordinator>(executor, std::move(repository), std::move(capture), std::move(clock),
                                                std::move(workGate), profile);
}

// Defined here, where State is a complete type, because destroying the unique_ptr in state_ needs
// its full definition.
SessionCoordinator::~SessionCoordinator() = default;

// --- Core helpers -----------------------------------------------------------------------

asio::awaitable<void> SessionCoordinator::reenter() {
    // A port or task may complete on another executor; touching state is
    // only safe once this coroutine runs on the strand again.
    co_await asio::post(strand(), asio::use_awaitable);
    assert(isOnActor());
}

asio::awaitable<SessionCoordinator::MutationGuard> SessionCoordinator::acquireMutation() {
#if NIMBRA_TESTING_SEAMS
    if (state_->refuseMutationForTesting) throw CoordinatorError::busy();
#endif
    try {
        // Waiters are served in order. The lock may be granted on another executor, so the guard
        // is handed out only once the coroutine is back on the strand.
        AsyncFifoMutex::Guard guard = co_await state_->mutation.lock();
        co_await reenter();
        co_return MutationGuard(std::move(guard));
    } catch (const FifoMutexBusyError&) {
        // The mutex's own refusal is translated, so callers deal with one busy error.
        throw CoordinatorError::busy();
    }
}

// Call this again after each suspension that a newer command could have used. Without a sessionID
// only the token is compared; with one, that session must also still be the active one.
void SessionCoordinator::check(const UUID& token, const std::optional<SessionID>& sessionID) const {
    const State& s = *state_;
    if (token != s.commandToken) throw CoordinatorError::cancelled();
    if (sessionID && (!s.active || s.active->session.id != *sessionID)) throw CoordinatorError::cancelled();
}

void SessionCoordinator::closeGeneration(std::int64_t offset) {
    State& s = *state_;
    if (!s.active) return;
    auto& generations = s.active->generations.edit();
    // Searches from the newest generation and closes just the first open one it meets; with none
    // open, nothing changes.
    for (auto it = generations.rbegin(); it != generations.rend(); ++it) {
        if (!it->endOffsetMicroseconds) {
            // An end never precedes its start: a generation started at 500 and closed with offset
            // 300 ends at 500.
            it->endOffsetMicroseconds = std::max(offset, it->startOffsetMicroseconds);
            return;
        }
    }
}

// Microseconds since the timeline origin: origin 1,000,000 and now 3,500,000 give 2,500,000.
// Without an origin, or with a clock reading before it, the offset is 0, which also keeps the
// unsigned subtraction below from wrapping.
std::int64_t SessionCoordinator::currentOffset() const {
    const State& s = *state_;
    if (!s.timelineOrigin) return 0;
    const std::uint64_t now = clock_.monotonicMicroseconds();
    if (now < *s.timelineOrigin) return 0;
    const std::uint64_t elapsed = now - *s.timelineOrigin;
    // Elapsed time beyond the signed range is held at its maximum instead of turning negative in
    // the cast.
    constexpr auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(elapsed, cap));
}

// A preparation flight shows as preparing only when its purpose is lifecycle and nothing else is
// running. Any other flight still reads as idle here, so code that must know about flights tests
// preparationFlight directly.
CoordinatorOperation SessionCoordinator::visibleOperation() const {
    const State& s = *state_;
    if (s.operation == CoordinatorOperation::idle && s.preparationFlight && s.preparationFlight->purpose.lifecycle) {
        return CoordinatorOperation::preparing;
    }
    return s.operation;
}

CoordinatorSnapshot SessionCoordinator::makeSnapshot() const {
    const State& s = *state_;
    CoordinatorSnapshot snapshot;
    snapshot.revision = s.snapshotRevision;
    // Once a terminal offset is set, the elapsed time stands still instead of following the clock.
    snapshot.elapsedOffsetMicroseconds = s.terminalOffset ? *s.terminalOffset : currentOffset();
    snapshot.active = s.active;
    snapshot.provisional = s.provisional;
    // Sorts the snapshot's copy and leaves the state's order alone. Being stable, it keeps updates
    // with equal start offsets in the order they were held.
    std::stable_sort(snapshot.provisional.begin(), snapshot.provisional.end(),
                     [](const TranscriptUpdate& a, const TranscriptUpdate& b) {
                         return a.startOffsetMicroseconds < b.startOffsetMicroseconds;
                     });
    snapshot.sources = s.sources;
    snapshot.operation = visibleOperation();
    snapshot.lastError = s.lastError;
    // An owner without an identity gives no control, so observers cannot act on a capture that has
    // none yet.
    if (s.captureOwner && s.captureOwner->identity()) {
        snapshot.captureControl = std::make_shared<CaptureControl>(s.captureOwner);
    }
    // This assigns the count and the blocks below add to it, so it has to come first. With 2
    // transcript intents, 3 held segments and 1 unconfirmed segment, the count is 6; an unsettled
    // end with 4 final segments makes it 10.
    if (switches_.backgroundWriter) {
        snapshot.pendingTranscriptSaveCount = std::count_if(
            s.pendingCaptureIntents.begin(), s.pendingCaptureIntents.end(),
            [](const PendingCaptureIntent& intent) { return intent.isTranscript(); });
    }
    if (s.writerWaitingForStorage) snapshot.savesWaitingForStorage = true;
    if (holdsSaves()) {
        snapshot.savesWaitingForStorage = true;
        snapshot.pendingTranscriptSaveCount += static_cast<std::int64_t>(s.held.segments.size());
        if (s.held.unconfirmed) {
            snapshot.pendingTranscriptSaveCount += static_cast<std::int64_t>(s.held.unconfirmed->segments.size());
        }
    }
    // A stop whose last save storage refused keeps the held lines in its
    // unsettled end: they still wait for storage, however soon after the
    // stop the snapshot is taken.
    for (const UnsettledEnd& end : s.unsettledEnds) {
        snapshot.savesWaitingForStorage = true;
        snapshot.pendingTranscriptSaveCount += static_cast<std::int64_t>(end.final.segments.size());
        if (end.unconfirmed) {
            snapshot.pendingTranscriptSaveCount += static_cast<std::int64_t>(end.unconfirmed->segments.size());
        }
    }
    return snapshot;
}

// The capture owner's runtime is updated before any snapshot is built, so the control inside a
// snapshot refers to an owner that already knows the new state. Must run on the strand.
void SessionCoordinator::publish() {
    State& s = *state_;
    if (s.captureOwner) {
        std::optional<SessionState> state;
        if (s.active) state = s.active->session.state;
        std::optional<GenerationID> generation;
        if (s.identity) generation = s.identity->generationID;
        s.captureOwner->updateRuntime(state, generation, visibleOperation());
    }
    // Raised once per publish, so all observers get the same revision for one change. A snapshot
    // taken on request repeats the latest number.
    s.snapshotRevision += 1;
    // Observers are served in the order they subscribed. Termination handlers post their removal
    // to the strand rather than run it at once, so the list cannot change during this loop.
    for (const UUID& id : s.observerOrder) {
        auto it = s.observers.find(id);
        if (it != s.observers.end()) (void)it->second.yield(makeSnapshot());
    }
}

void SessionCoordinator::removeObserver(UUID id) {
    State& s = *state_;
    // A second removal of the same id ends here, so an observer may be removed twice without
    // effect.
    if (s.observers.erase(id) == 0) return;
    s.observerOrder.erase(std::remove(s.observerOrder.begin(), s.observerOrder.end(), id), s.observerOrder.end());
}

// A stop can arrive by two ways, the ownership's gate and the caller's token; the gate is asked
// first and reports cancelled.
void SessionCoordinator::requireNotStopped(const CaptureCall& call, const CancellationToken& cancellation) const {
    const auto& ownership = call.command()->ownership();
    if (ownership->gate()->observeCaptureStop(ownership->permit())) throw CoordinatorError::cancelled();
    cancellation.throwIfCancelled();
}

// Clears only what describes the live capture. The operation, capture owner, command token and
// held saves stay as they are, and nothing is published, so the caller does that itself.
void SessionCoordinator::clearLiveCapture() {
    State& s = *state_;
    s.identity.reset();
    s.replaceActive(std::nullopt);
    s.provisional.clear();
    s.sources.clear();
    s.acknowledgedMeeting.reset();
    s.evidenceSegmentIDs.clear();
    s.timelineOrigin.reset();
    s.terminalOffset.reset();
}

// Rethrows the error to find its type. A null error, an unknown type, or a cloud error while
// recordingReliability is off falls through to the general sentence at the end.
std::string SessionCoordinator::userMessage(std::exception_ptr error) const {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CaptureFailure& failure) {
        return failure.message();
    } catch (const CoordinatorError& coordinatorError) {
        return coordinatorError.description();
    } catch (const CloudWorkspaceError& cloud) {
        if (switches_.recordingReliability) {
            // Handled apart because cloudCauseText has no text for missing. A conflict, by
            // contrast, yields three sentences: recording could not continue, the cloud version
            // changed, and saved content remains.
            if (cloud.code() == CloudWorkspaceError::Code::missing) {
                return "Recording could not continue because the cloud meeting is no longer available.";
            }
            return "Recording could not continue. " + std::string(cloudCauseText(cloud.code())) +
                   " Previously saved content remains in its original cloud account.";
        }
    } catch (...) {
    }
    return "The meeting could not be saved or continued. Previously committed content remains available.";
}

// --- Plain operations -----------------------------------------------------------------------

asio::awaitable<void> SessionCoordinator::initialize() {
    return callOnActor(strand(), shared_from_this(), &SessionCoordinator::initializeOnActor);
}

asio::awaitable<void> SessionCoordinator::initializeOnActor() {
    const State& s = *state_;
    // Recovery deals with interrupted sessions, so it is refused while this coordinator is
    // preparing, recording or busy with another operation. A session that is loaded but no longer
    // active does not block it.
    if (s.preparationFlight || (s.active && isActive(s.active->session.state)) ||
        s.operation != CoordinatorOperation::idle) {
        throw CoordinatorError::busy();
    }
    (void)co_await repository_->recoverInterruptedSessions(clock_.now());
    co_await reenter();
}

asio::awaitable<CoordinatorSnapshot> SessionCoordinator::snapshot() {
    return callOnActor(strand(), shared_from_this(), &SessionCoordinator::snapshotOnActor);
}

asio::awaitable<CoordinatorSnapshot> SessionCoordinator::snapshotOnActor() { co_return makeSnapshot(); }

asio::awaitable<AsyncStream<CoordinatorSnapshot>> SessionCoordinator::updates() {
    return callOnActor(strand(), shared_from_this(), &SessionCoordinator::updatesOnActor);
}

asio::awaitable<AsyncStream<CoordinatorSnapshot>> SessionCoordinator::updatesOnActor() {
    State& s = *state_;
    // Only the newest unread snapshot is kept, so a slow reader skips intermediate states but
    // still ends on the latest.
    auto [stream, continuation] = AsyncStream<CoordinatorSnapshot>::make(StreamBuffering::bufferingNewest(1));
    const UUID id = UUID::random();
    // There is no suspension between registering and the first yield, so no publish can slip in
    // and the new observer starts from the current state.
    s.observers.emplace(id, continuation);
    s.observerOrder.push_back(id);
    (void)continuation.yield(makeSnapshot());
    // The stream may end on any thread; the removal runs on the strand, and
    // only while the coordinator still exists.
    std::weak_ptr<SessionCoordinator> weak = weak_from_this();
    // Copied so that the handler captures no this pointer, which could dangle by the time the
    // stream ends.
    Strand strand = this->strand();
    continuation.onTermination([weak, strand, id](StreamTermination) {
        asio::post(strand, [weak, id] {
            if (auto self = weak.lock()) self->removeObserver(id);
        });
    });
    co_return std::move(stream);
}

asio::awaitable<void> SessionCoordinator::removeObserverOnActor(UUID id) {
    removeObserver(id);
    co_return;
}

// Runs without a strand hop because it uses the repository alone and reads nothing from state_.
asio::awaitable<std::vector<SessionRecord>> SessionCoordinator::listSessions() {
    co_return co_await repository_->listSessions();
}

asio::awaitable<std::optional<MeetingSnapshot>> SessionCoordinator::loadSession(SessionID id) {
    co_return co_await repository_->loadSession(id);
}

asio::awaitable<void> SessionCoordinator::forgetMissingSession(SessionID id) {
    return callOnActor(strand(), shared_from_this(), &SessionCoordinator::forgetMissingSessionOnActor, id);
}

asio::awaitable<void> SessionCoordinator::forgetMissingSessionOnActor(SessionID id) {
    State& s = *state_;
    // The session is dropped only if it is the one loaded, has ended, and nothing is running,
    // being created or holding the mutation lock. Otherwise the call returns silently and changes
    // nothing.
    const bool droppable = s.active && s.active->session.id == id && !isActive(s.active->session.state) &&
                           s.operation == CoordinatorOperation::idle && !s.preparationFlight &&
                           !s.pendingCreationToken && !s.mutation.isLocked();
    if (!droppable) co_return;
    // Replaced before the state is cleared, so a command still holding the old token is cancelled
    // at its next check().
    s.commandToken = UUID::random();
    clearLiveCapture();
    publish();
}

asio::awaitable<std::vector<std::shared_ptr<CaptureWriteIssue>>> SessionCoordinator::unresolvedCaptureWrites() {
    return callOnActor(strand(), shared_from_this(), &SessionCoordinator::unresolvedCaptureWritesOnActor);
}

asio::awaitable<std::vector<std::shared_ptr<CaptureWriteIssue>>> SessionCoordinator::unresolvedCaptureWritesOnActor() {
    auto& issues = state_->captureWriteIssues;
    // Resolved issues are pruned here, when the list is asked for, so the query also shortens the
    // stored list.
    issues.erase(std::remove_if(issues.begin(), issues.end(), [](const auto& issue) { return !issue->isUnresolved(); }),
                 issues.end());
    co_return issues;
}

asio::awaitable<void> SessionCoordinator::shutdown() {
    return callOnActor(strand(), shared_from_this(), &SessionCoordinator::shutdownOnActor);
}

asio::awaitable<void> SessionCoordinator::shutdownOnActor() {
    // The retry of held saves stops; what it still held is the next launch's
    // recovery pass's to settle.
    State& s = *state_;
    s.heldRetryCancellation.cancel();
    // A cancelled token stays cancelled, so a fresh one is put in place; a later retry would
    // otherwise begin already cancelled.
    s.heldRetryCancellation = CancellationToken();
    s.heldRetryRunning = false;
    // The writer's wait holds the coordinator; collecting it breaks that.
    (void)co_await finishTranscriptWriter();
}

#if NIMBRA_TESTING_SEAMS
asio::awaitable<void> SessionCoordinator::drainTasksForTesting() {
    auto self = shared_from_this();
    std::optional<Task<void>> consumer;
    std::optional<Task<void>> writer;
    std::optional<Task<CaptureReadiness>> worker;
    // Only the task handles are copied on the strand. The joins follow outside this call, leaving
    // the strand free for the tasks to finish their own work there.
    auto read = [self, &consumer, &writer, &worker]() -> asio::awaitable<void> {
        consumer = self->state_->consumer;
        writer = self->state_->transcriptWriter;
        if (self->state_->preparationFlight) worker = self->state_->preparationFlight->worker;
        co_return;
    };
    co_await callOnActor(strand(), std::move(read));
    if (consumer) co_await consumer->join();
    if (writer) co_await writer->join();
    if (worker) {
        // Only the worker's end matters here, so a failed preparation is swallowed.
        try {
            (void)co_await worker->join();
        } catch (...) {
        }
    }
}

asio::awaitable<bool> SessionCoordinator::mutationLockFreeForTesting() {
    auto self = shared_from_this();
    auto read = [self]() -> asio::awaitable<bool> {
        // An unlocked mutex with a waiter still queued does not count as free.
        co_return !self->state_->mutation.isLocked() && self->state_->mutation.waiterCount() == 0;
    };
    co_return co_await callOnActor(strand(), std::move(read));
}

asio::awaitable<void> SessionCoordinator::dropAcknowledgedEvidenceForTesting() {
    auto self = shared_from_this();
    auto drop = [self]() -> asio::awaitable<void> {
        // Both are dropped together, as in clearLiveCapture, but the active session and its
        // timeline stay.
        self->state_->acknowledgedMeeting.reset();
        self->state_->evidenceSegmentIDs.clear();
        co_return;
    };
    co_await callOnActor(strand(), std::move(drop));
}

asio::awaitable<void> SessionCoordinator::refuseMutationLockForTesting(bool refuse) {
    auto self = shared_from_this();
    auto set = [self, refuse]() -> asio::awaitable<void> {
        // Read at the top of acquireMutation, so later attempts throw busy without queueing;
        // guards already given out are unaffected.
        self->state_->refuseMutationForTesting = refuse;
        co_return;
    };
    co_await callOnActor(strand(), std::move(set));
}
#endif

} // namespace nimbra
