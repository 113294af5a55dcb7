/*
 * Drives notes saves through a real coordinator and turns each result into plain words that test
 * tables can compare. `open()` wires a work gate, a probed store, a fake capture service and a
 * manual clock into a coordinator. `prepareSave()` then builds a command on the fixture's current
 * gate, and `save()` executes it, copies the result out and finishes the execution. Steps armed on
 * the probe beforehand fire inside that save, on the way to the store. Sessions and probes are
 * also kept by the fixture, whose destructor releases held reads before it shuts the coordinators
 * down.
 */
#pragma once

// Notes saves of the session coordinator over the real meeting store, the
// real workspace client and the workspace server. The store is reached
// through a thin probe that forwards every port unchanged and can, once, run
// a step right before a notes call reaches the store (script a server fault
// for the write only, cancel the save) or hold the next notes read until the
// test lets it go.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "application/session/CaptureStoreOperation.hpp"
#include "application/session/MeetingNotesStoreOperation.hpp"
#include "application/session/SessionCoordinator.hpp"
#include "application/workgate/ApplicationWorkGateError.hpp"
#include "application/workgate/CoordinatorError.hpp"
#include "persistence/meetings/MeetingOperationsSupport.hpp"
#include "support/session/FakeSessionPeers.hpp"

namespace nimbra::storetest::notessave {

// The cloud meeting store with a hand on its notes calls.
class NotesStoreProbe final : public ScopedCaptureMeetingRepository,
                              public ScopedMeetingNotesRepository,
                              public PendingCloudMeetingReconciling {
public:
    explicit NotesStoreProbe(std::shared_ptr<CloudMeetingRepository> store) : store_(std::move(store)) {}

    // Runs `step` once, right before the next call of that kind reaches the store.
    void beforeNextReconcile(std::function<void()> step) { set(reconcileStep_, std::move(step)); }
    // An armed step stays until a read takes it; arming again before that replaces the earlier
    // step.
    void beforeNextRead(std::function<void()> step) { set(readStep_, std::move(step)); }
    void beforeNextWrite(std::function<void()> step) { set(writeStep_, std::move(step)); }
    // Changes the projection the store's next confirmed write hands back.
    void alterNextProjection(std::function<void(MeetingNotesProjection&)> change) {
        // The lock is needed because a write may be taking the change at the same moment. The
        // change edits only the returned projection, so the stored document keeps what the store
        // wrote.
        std::lock_guard lock(mutex_);
        alterProjection_ = std::move(change);
    }
    // The next notes read waits until `releaseHeld()`.
    void holdNextRead() { holdRead_ = true; }
    // Lets a test wait until a read is really suspended before it acts, since `holdNextRead()`
    // only sets a flag.
    std::size_t heldCount() const { return hangs_.count(); }
    std::size_t releaseHeld() { return hangs_.releaseAll(); }

    // The three counters rise on entry, before the armed step and the store call, so they count
    // attempts: a write that the store then refuses still adds one to `writes()`.
    int reconciles() const { return reconciles_; }
    int reads() const { return reads_; }
    int writes() const { return writes_; }

    std::shared_ptr<ApplicationWorkGate> workGate() const override { return store_->workGate(); }

    boost::asio::awaitable<std::optional<MeetingSnapshot>> loadNotesMeeting(
        std::shared_ptr<MeetingNotesStoreOperation> operation) override {
        // The order matters: count, step, hold, store. While a read is held, `reads()` already
        // includes it, and the store is asked only after the release, so a document changed during
        // the hold is read in its new form.
        ++reads_;
        take(readStep_);
        // `exchange` clears the flag as it tests it, so one `holdNextRead()` holds one read even
        // when two arrive together; the second goes straight to the store.
        if (holdRead_.exchange(false)) co_await hangs_.wait();
        co_return co_await store_->loadNotesMeeting(std::move(operation));
    }
    boost::asio::awaitable<MeetingNotesProjection> saveNotesCheckpoint(
        std::shared_ptr<MeetingNotesStoreOperation> operation) override {
        ++writes_;
        // An exception from the step leaves this coroutine here, and the store never sees the
        // write.
        take(writeStep_);
        // If this throws, the code below is skipped and an armed projection change stays in place
        // for a later write that succeeds.
        MeetingNotesProjection projection = co_await store_->saveNotesCheckpoint(std::move(operation));
        std::function<void(MeetingNotesProjection&)> change;
        {
            // The lock is confined to this block, after the `co_await`, so the mutex is never held
            // across a suspension or while `change` runs.
            std::lock_guard lock(mutex_);
            change = std::exchange(alterProjection_, nullptr);
        }
        if (change) change(projection);
        co_return projection;
    }
    boost::asio::awaitable<void> reconcilePendingNotes(std::shared_ptr<MeetingNotesStoreOperation> operation,
                                                       CancellationToken cancellation) override {
        ++reconciles_;
        // The step runs before the token is handed on, so a step that cancels the save is seen by
        // the store's reconciliation from its start.
        take(reconcileStep_);
        co_await store_->reconcilePendingNotes(std::move(operation), std::move(cancellation));
    }

    boost::asio::awaitable<std::optional<MeetingSnapshot>> loadCaptureMeeting(
        std::shared_ptr<CaptureStoreOperation> operation) override {
        // From here on the store's own awaitable is returned without a coroutine around it;
        // capture and session calls are neither counted nor delayed.
        return store_->loadCaptureMeeting(std::move(operation));
    }
    boost::asio::awaitable<void> createCaptureMeeting(std::shared_ptr<CaptureStoreOperation> operation) override {
        return store_->createCaptureMeeting(std::move(operation));
    }
    boost::asio::awaitable<void> saveCaptureCheckpoint(std::shared_ptr<CaptureStoreOperation> operation) override {
        return store_->saveCaptureCheckpoint(std::move(operation));
    }
    boost::asio::awaitable<void> createSession(MeetingSnapshot meeting) override {
        return store_->createSession(std::move(meeting));
    }
    boost::asio::awaitable<void> saveCheckpoint(SessionCheckpoint checkpoint) override {
        return store_->saveCheckpoint(std::move(checkpoint));
    }
    boost::asio::awaitable<std::vector<SessionRecord>> listSessions() override { return store_->listSessions(); }
    boost::asio::awaitable<std::optional<MeetingSnapshot>> loadSession(SessionID id) override {
        return store_->loadSession(id);
    }
    boost::asio::awaitable<void> deleteSession(SessionID id) override { return store_->deleteSession(id); }
    boost::asio::awaitable<std::int64_t> recoverInterruptedSessions(Date at) override {
        return store_->recoverInterruptedSessions(at);
    }

private:
    void set(std::function<void()>& slot, std::function<void()> step) {
        std::lock_guard lock(mutex_);
        slot = std::move(step);
    }
    // Empties the slot before running the step, which makes it run once: with two calls racing,
    // one gets the step and the other gets null.
    void take(std::function<void()>& slot) {
        std::function<void()> step;
        {
            std::lock_guard lock(mutex_);
            step = std::exchange(slot, nullptr);
        }
        // Runs outside the lock, so a step may itself arm the next one; `set()` would otherwise
        // lock the same mutex again on the same thread.
        if (step) step();
    }

    const std::shared_ptr<CloudMeetingRepository> store_;
    testing::FakeHangs hangs_;
    // Atomic rather than guarded by `mutex_`, so a test can set it while a read runs on another
    // thread.
    std::atomic<bool> holdRead_{false};
    std::atomic<int> reconciles_{0};
    std::atomic<int> reads_{0};
    std::atomic<int> writes_{0};
    std::mutex mutex_;
    std::function<void()> reconcileStep_; // guarded by mutex_
    std::function<void()> readStep_;      // guarded by mutex_
    std::function<void()> writeStep_;     // guarded by mutex_
    std::function<void(MeetingNotesProjection&)> alterProjection_; // guarded by mutex_
};

// How a notes save or its failure is named in the tables.
inline std::string notesOutcome(const std::exception_ptr& failure) {
    // Rethrowing is how the stored exception's type is recovered. A null failure throws nothing
    // and falls through to `ending()` at the bottom.
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const MeetingNotesWorkError& error) {
        switch (error.code()) {
        case MeetingNotesWorkError::Code::incompatibleGate: return "incompatibleGate";
        case MeetingNotesWorkError::Code::invalidCommand: return "invalidCommand";
        case MeetingNotesWorkError::Code::invalidPurpose: return "invalidPurpose";
        case MeetingNotesWorkError::Code::invalidCheckpoint: return "notes:invalidCheckpoint";
        case MeetingNotesWorkError::Code::invalidReconciliation: return "invalidReconciliation";
        case MeetingNotesWorkError::Code::operationAlreadyClaimed: return "operationAlreadyClaimed";
        case MeetingNotesWorkError::Code::receiverNotAcknowledged: return "receiverNotAcknowledged";
        case MeetingNotesWorkError::Code::savedRevisionConflict: return "savedRevisionConflict";
        }
    } catch (const CoordinatorError& error) {
        if (error.code() == CoordinatorError::Code::busy) return "coordinatorBusy";
        return "coordinator:" + error.description();
    } catch (const ApplicationWorkGateError& error) {
        if (error.code() == ApplicationWorkGateError::Code::capacityExceeded) return "gate:capacityExceeded";
        return "gate:other";
    } catch (...) {
    }
    return ending(failure);
}

// An empty state gives "none", the same word `writeState()` uses for a write the gate doesn't
// list.
inline std::string writeStateName(std::optional<AcceptedWriteState> state) {
    if (!state) return "none";
    switch (*state) {
    case AcceptedWriteState::pending: return "pending";
    case AcceptedWriteState::notAcknowledged: return "notAcknowledged";
    case AcceptedWriteState::outcomeUnknown: return "outcomeUnknown";
    }
    // Reached only for a value outside the three enumerators.
    return "?";
}

// One executed save, read and finished.
struct ExecutedSave {
    // `projection` is set for the first two outcomes and `failure` for the rest; `issue` is copied
    // in either case and may be null.
    std::string outcome; // "saved", "alreadySaved" or the failure's name
    std::optional<MeetingNotesProjection> projection;
    std::shared_ptr<MeetingNotesWriteIssue> issue;
    std::exception_ptr failure;
};

// Reads an execution's outcome, then finishes it.
inline ExecutedSave readNotesExecution(const std::shared_ptr<MeetingNotesSaveExecution>& execution) {
    ExecutedSave saved;
    // The issue and the result are copied before `finish()`, because `projection` below points
    // into the execution itself.
    saved.issue = execution->issue();
    if (const auto* projection = std::get_if<MeetingNotesProjection>(&execution->result())) {
        saved.projection = *projection;
        saved.outcome = projection->disposition == MeetingNotesSaveDisposition::saved ? "saved" : "alreadySaved";
    } else {
        // Whatever isn't a projection must be an exception here; `std::get` throws
        // `std::bad_variant_access` otherwise.
        saved.failure = std::get<std::exception_ptr>(execution->result());
        saved.outcome = notesOutcome(saved.failure);
    }
    execution->finish();
    return saved;
}

class SessionNotesTest : public MeetingOperationsTest {
protected:
    // Copies share the same probe, capture service, clock and coordinator, so the copy in
    // `sessions_` keeps them alive for the destructor.
    struct Session {
        Store store;
        std::shared_ptr<NotesStoreProbe> probe;
        std::shared_ptr<testing::FakeAdmittedCaptureService> capture;
        std::shared_ptr<ManualClock> clock;
        std::shared_ptr<SessionCoordinator> coordinator;
    };

    ~SessionNotesTest() override {
        // A test that failed while a read was held lets it go first.
        for (auto& probe : probes_) probe->releaseHeld();
        // No capture stream may outlive the test: its consumer would keep
        // the executor busy.
        for (auto& s : sessions_) {
            // Anything the fake capture still holds is let go before `stop()`, which could
            // otherwise wait on it. Outcomes of the cleanup calls are discarded, so one failure
            // doesn't leave later sessions running.
            s.capture->releaseHung();
            (void)attempt(s.coordinator->stop());
            // Streams end before the drain, since tasks that consume an open stream would not
            // finish.
            for (const auto& generation : s.capture->generations()) generation->end();
            (void)attempt(s.coordinator->drainTasksForTesting());
            (void)attempt(s.coordinator->shutdown());
        }
    }

    // A coordinator over the real store, its recording-reliability switch on
    // with the profile.
    // Each session has a gate of its own (one recording per gate); `gate_`
    // is the newest session's.
    Session open(std::optional<Profile> profile = Profile::recordingReliabilityV1) {
        // Replaced first, so the capture service and the coordinator below get the same new gate.
        // `prepareSave()` and `writeState()` read `gate_` when called: after a second `open()`
        // they work on the second session's gate, even for a test that still uses the first.
        gate_ = std::make_shared<ApplicationWorkGate>();
        Session s;
        s.store = makeStore(profile);
        s.probe = std::make_shared<NotesStoreProbe>(s.store.store);
        s.capture = std::make_shared<testing::FakeAdmittedCaptureService>(gate_);
        s.clock = std::make_shared<ManualClock>(Date{800000000.0}, HostInstant{std::chrono::seconds(100)});
        s.coordinator = SessionCoordinator::make(executor(), s.probe, s.capture, SessionClock(s.clock), gate_, profile);
        sessions_.push_back(s);
        probes_.push_back(s.probe);
        return s;
    }

    // Starts recording a new meeting; answers its id.
    SessionID startRecording(const Session& s) {
        run(s.coordinator->start(CaptureConfiguration{{AudioSourceKind::microphone}, "en-US", 1.0}, "Weekly sync"));
        // Reads `active` without a check, so it relies on `start` having left a recording in
        // progress.
        return run(s.coordinator->snapshot()).active->session.id;
    }

    // A finished meeting another device stored.
    SessionID plantFinished(const Store& s, char first = '2') {
        const MeetingSnapshot meeting = meetingAt(sessionStartingWith(first), 700000000);
        plant(s, meeting);
        return meeting.session.id;
    }

    std::shared_ptr<PreparedMeetingNotesSave> prepareSave(
        SessionID id, const std::string& text, std::optional<std::uint64_t> expected = std::nullopt,
        std::vector<std::shared_ptr<MeetingNotesWriteIssue>> reconciling = {}) {
        // Called directly rather than through `run`, so an exception from `prepare` reaches the
        // test itself and doesn't become an `ExecutedSave` outcome.
        return PreparedMeetingNotesSave::prepare(gate_, id, text, expected, std::nullopt, std::nullopt, true,
                                                 std::move(reconciling));
    }

    static ExecutedSave readExecution(const std::shared_ptr<MeetingNotesSaveExecution>& execution) {
        return readNotesExecution(execution);
    }

    ExecutedSave save(const Session& s, std::shared_ptr<PreparedMeetingNotesSave> command,
                      CancellationToken cancellation = {}) {
        // A failure carried in the execution's result becomes `outcome`; with no execution
        // returned there is nothing to read or finish.
        return readExecution(run(s.coordinator->executeNotesSave(std::move(command), std::move(cancellation))));
    }
    ExecutedSave save(const Session& s, SessionID id, const std::string& text,
                      std::optional<std::uint64_t> expected = std::nullopt,
                      std::vector<std::shared_ptr<MeetingNotesWriteIssue>> reconciling = {}) {
        return save(s, prepareSave(id, text, expected, std::move(reconciling)));
    }

    // The issue's write as the gate lists it now.
    std::string writeState(const std::shared_ptr<MeetingNotesWriteIssue>& issue) {
        // "none" covers both a null issue and a write that the gate doesn't list as unresolved.
        if (!issue) return "none";
        for (const auto& entry : gate_->snapshot().unresolvedWrites) {
            if (entry.id == issue->id()) return writeStateName(entry.state);
        }
        return "none";
    }

    CoordinatorSnapshot snapshotOf(const Session& s) { return run(s.coordinator->snapshot()); }

    // Another device rewrites the stored meeting.
    void rewriteStored(const Session& s, SessionID id, const std::function<void(MeetingSnapshot&)>& change) {
        // Goes through the session's client, not the probe or the coordinator, so the probe's
        // counters and armed steps are untouched.
        const auto row = stored(MeetingDocuments::meetingDocumentID(id));
        // A failed assertion returns from this helper only; the calling test continues.
        ASSERT_TRUE(row.has_value());
        MeetingSnapshot meeting = storedMeeting(id);
        change(meeting);
        EncodedDocument encoded = MeetingDocuments::encodeMeeting(CloudMeetingPolicy::sorted(meeting));
        // Passing the revision just read makes this a conditional write, and the random write ID
        // makes each rewrite a new write rather than a replay.
        run(s.store.client->put(Collection::sessions, row->id, row->revision, UUID::random(), encoded.data,
                                encoded.summary, encoded.active, s.store.scope, {}));
    }

    std::size_t putsSince(std::size_t first) {
        std::size_t puts = 0;
        // Counts by action alone, whichever document was written: "get", "put", "put" from `first`
        // on gives 2.
        for (const auto& action : actionsFrom(first)) puts += action == "put" ? 1 : 0;
        return puts;
    }

    std::vector<Session> sessions_;
    std::vector<std::shared_ptr<NotesStoreProbe>> probes_;
};

} // namespace nimbra::storetest::notessave
