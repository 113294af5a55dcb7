// Notes saves executed by the session coordinator against the real meeting
// store over the real workspace client and the workspace server: what each
// store outcome leaves (the result, the write issue, the gate's accepted
// write, the live meeting, the snapshots, the recording), how a lost write
// is settled by a later save, the revision checks, the mutation lock's
// queue, cancellation, the plain store path and the one-call entry.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <limits>

#include "persistence/meetings/SessionNotesSupport.hpp"

namespace nimbra::storetest::notessave {
namespace {

using namespace std::chrono_literals;

// Waits (on wall time) until `done` holds; false after 15 seconds.
template <class F>
bool soon(F done) {
    // 1500 sleeps of 10 ms add up to the 15 seconds. Time spent inside `done` comes on top, so a
    // condition that itself runs a coroutine can stretch the limit.
    for (int i = 0; i < 1500; ++i) {
        // Tested before the first sleep, so a condition that already holds costs no delay.
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// After the write's own read of the meeting, a write that lands but whose
// reply is lost, and whose read-back fails too.
std::vector<WorkspaceFault> lostReply() {
    // The order matters. The zero delay does no harm to the first get but uses up a fault on it,
    // so the closing get is left for the read-back after the put. Without that first entry the
    // write's own read would fail and no put would be sent.
    return {WorkspaceFault::delayed("get", 0ms), WorkspaceFault::closeAfterApplying("put"),
            WorkspaceFault::closeBeforeApplying("get")};
}

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class SessionNotesSaveTest : public SessionNotesTest {};

// One scripted store or gate behaviour and what a save must leave behind. Each row is run twice,
// against the live recording and against a finished meeting.
struct StoreOutcomeRow {
    const char* name;
    // Scripted right before the write reaches the store (so that the save's
    // own reads are not touched).
    std::vector<WorkspaceFault> faults;
    // Fills the gate's unresolved writes before the save.
    bool gateFull;
    // Compared with the text form of the save's result; a "gate:" prefix marks a refusal by the
    // work gate rather than by the store.
    const char* outcome;
    // True when the save hands back a write issue, which is the case once a write was accepted but
    // not confirmed.
    bool keepsIssue;
    // State read from that issue; "none" goes with rows that leave no issue.
    const char* writeState;
    bool landed; // the server holds the new notes afterwards
    // Counts only in the live run. In the finished run the same outcome must leave the unrelated
    // recording going.
    bool interruptsRecording;
};

// Separates three things that are easy to mix up: what the caller is told, what the server really
// holds, and what the live meeting shows. In the row "reply lost after applying" the server holds
// the notes while the caller gets outcomeUnknown and the live meeting stays at notes revision 0.
TEST_F(SessionNotesSaveTest, EachStoreOutcomeLeavesItsResultIssueWriteStateLiveMeetingAndRecording) {
    const std::vector<StoreOutcomeRow> rows = {
        {"confirmed", {}, false, "saved", false, "none", true, false},
        // The client reads the document back and finds its write there.
        {"reply lost, read back", {WorkspaceFault::closeAfterApplying("put")}, false, "saved", false, "none", true,
         false},
        // Left open: a live recording goes on, its notes held for the retry.
        {"reply lost after applying", lostReply(), false, "outcomeUnknown", true, "outcomeUnknown", true, false},
        {"412 to the write", {WorkspaceFault::errorReply("put", 412, "parentChanged")}, false, "outcomeUnknown", true,
         "outcomeUnknown", false, false},
        {"503 to the write", {WorkspaceFault::errorReply("put", 503, "unavailable")}, false, "outcomeUnknown", true,
         "outcomeUnknown", false, false},
        // The server refuses before applying: still a store call that did
        // not confirm.
        {"server refusal before the write", {WorkspaceFault::leaseHeldByOtherWriter("put")}, false, "busy", true,
         "outcomeUnknown", false, true},
        // The gate refuses to accept the write: nothing reaches the store.
        {"gate refusal before the write", {}, true, "gate:capacityExceeded", false, "none", false, false},
    };
    for (const StoreOutcomeRow& row : rows) {
        for (const bool live : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (live ? ", live recording" : ", finished meeting"));
            Session s = open();
            // A recording is started in the finished-meeting run too, so that the checks at the
            // end can show that saving another meeting's notes leaves the active one alone.
            const SessionID recording = startRecording(s);
            const SessionID target = live ? recording : plantFinished(s.store);
            const CoordinatorSnapshot before = snapshotOf(s);

            // These outlive the block below because the filling writes must stay unresolved until
            // the save has run.
            std::optional<ApplicationWorkLease> filler;
            std::vector<AcceptedWrite> filling;
            if (row.gateFull) {
                filler = gate_->admitRoot(ApplicationActivity::storageMutation);
                // Until the gate refuses one more.
                for (;;) {
                    try {
                        // Each accepted write takes one place in the gate. Filling until it throws
                        // avoids depending on the capacity's value here, and the row's expected
                        // "gate:capacityExceeded" confirms that capacity was the reason.
                        filling.push_back(gate_->acceptWrite(*filler));
                    } catch (const ApplicationWorkGateError&) {
                        break;
                    }
                }
            }
            if (!row.faults.empty()) {
                s.probe->beforeNextWrite([this, faults = row.faults] { server().scriptFaults(faults); });
            }
            // Mark taken after the setup, whose own puts would otherwise be counted against the
            // save.
            const std::size_t first = exchangeCount();
            const ExecutedSave saved = save(s, target, "Decisions: ship on Friday");
            // A fault the save did not use up would otherwise hit the read in `storedMeeting`
            // further down.
            server().clearFaults();
            // Resolving needs the lease the writes were accepted under, so this comes before the
            // lease is finished.
            for (const AcceptedWrite& write : filling) {
                gate_->resolveWrite(write, AcceptedWriteResolution::repositoryAcknowledged, *filler);
            }
            if (filler) gate_->finish(*filler);

            EXPECT_EQ(saved.outcome, row.outcome);
            // Checked both ways: an issue that is missing and an issue that should not be there
            // both fail.
            EXPECT_EQ(saved.issue != nullptr, row.keepsIssue);
            EXPECT_EQ(writeState(saved.issue), row.writeState);
            if (saved.issue) {
                // The target has no notes yet, so the write that was tried carries revision 0 + 1
                // = 1.
                EXPECT_EQ(saved.issue->revision(), 1u);
                EXPECT_EQ(saved.issue->text(), "Decisions: ship on Friday");
            }
            // Compares two booleans, so a row with `landed` false also proves that the server did
            // not take the text.
            EXPECT_EQ(storedMeeting(target).noteText() == "Decisions: ship on Friday", row.landed);
            const bool interrupted = live && row.interruptsRecording;
            // Notes wait for storage only when the write stayed open and the recording goes on.
            // The "busy" row keeps its issue too, but its live run is interrupted, so nothing is
            // held.
            const bool held = live && row.keepsIssue && !row.interruptsRecording;
            // The interruption saves a checkpoint of its own.
            if (!interrupted) {
                // The put is counted even when the server refuses it or its reply is lost. With a
                // full gate the write is not accepted, so the count is 0.
                EXPECT_EQ(putsSince(first), row.gateFull ? 0u : 1u) << "one write at most, never retried";
            }

            const CoordinatorSnapshot after = snapshotOf(s);
            ASSERT_TRUE(after.active.has_value());
            EXPECT_EQ(after.active->session.id, recording);
            // Only a confirmed save may move the live meeting. A lost reply must not, even where
            // the write did land on the server.
            const bool confirmedLive = live && std::string(row.outcome) == "saved";
            // 1 after a confirmed live save, otherwise still 0, including each finished-meeting
            // run, where the saved notes belong to the other meeting.
            EXPECT_EQ(after.active->session.notesRevision, confirmedLive ? 1u : 0u);
            EXPECT_EQ(after.active->notes.size(), confirmedLive ? 1u : 0u);
            EXPECT_EQ(after.active->session.state, interrupted ? SessionState::interrupted : SessionState::recording);
            EXPECT_EQ(after.savesWaitingForStorage, held);
            if (interrupted) {
                EXPECT_TRUE(after.lastError.has_value());
            } else {
                // Exactly one snapshot for a save that changed the live
                // meeting (or left it waiting for storage).
                EXPECT_EQ(after.revision - before.revision, confirmedLive || held ? 1u : 0u);
            }
        }
    }
}

// Follows one lost write that did land on the server. Storage being up to date is not enough to
// lift the block: the issue itself must be resolved before different notes are accepted.
TEST_F(SessionNotesSaveTest, ALostWriteIsSettledByARetryNamingItAndBlocksOtherNotesUntilMarkedReviewed) {
    Session s = open();
    const SessionID id = plantFinished(s.store);
    s.probe->beforeNextWrite([this] { server().scriptFaults(lostReply()); });
    const ExecutedSave lost = save(s, id, "Agenda");
    ASSERT_TRUE(lost.issue);
    EXPECT_EQ(writeState(lost.issue), "outcomeUnknown");

    // Other notes cannot go ahead while the lost write is open: refused when
    // the store settles earlier writes, before any read or write.
    std::size_t first = exchangeCount();
    // Kept to show below that the refusal came before the meeting was read, not merely before it
    // was written.
    const int reads = s.probe->reads();
    ExecutedSave other = save(s, id, "Other notes");
    // The same outcome as the lost save had, but without an issue, since this save had no write of
    // its own accepted. The two have to be told apart by the issue.
    EXPECT_EQ(other.outcome, "outcomeUnknown");
    EXPECT_FALSE(other.issue);
    EXPECT_EQ(s.probe->reads(), reads);
    EXPECT_EQ(putsSince(first), 0u);

    // The same text naming the issue: the store sends the lost write again,
    // the read finds it stored, and nothing more is written.
    first = exchangeCount();
    const ExecutedSave retry = save(s, id, "Agenda", std::nullopt, {lost.issue});
    EXPECT_EQ(retry.outcome, "alreadySaved");
    ASSERT_TRUE(retry.projection);
    // Sending the lost write again keeps its revision: it is still 1, not 2.
    EXPECT_EQ(retry.projection->revision, 1u);
    EXPECT_EQ(retry.projection->text, "Agenda");
    EXPECT_FALSE(retry.issue);
    // An upper bound, because the one put allowed here belongs to the replay of the lost write;
    // the retry itself adds none.
    EXPECT_LE(putsSince(first), 1u);
    EXPECT_TRUE(lost.issue->isUnresolved()) << "an already-saved save settles nothing it named";

    // The server holds "Agenda" by now, yet the issue is still unresolved, so other notes are
    // refused as before.
    other = save(s, id, "Other notes");
    EXPECT_EQ(other.outcome, "outcomeUnknown");

    // Resolving by the owner is what lifts the block; the identical save on the next line then
    // goes through.
    lost.issue->resolveByOwner();
    other = save(s, id, "Other notes");
    EXPECT_EQ(other.outcome, "saved");
    ASSERT_TRUE(other.projection);
    // The stored revision 1 plus one. The two refused attempts used up no revision.
    EXPECT_EQ(other.projection->revision, 2u);
    EXPECT_EQ(storedMeeting(id).noteText(), "Other notes");
    // An unresolved write or a lease left behind would block or hold up later work, so both lists
    // must end empty.
    EXPECT_TRUE(gate_->snapshot().unresolvedWrites.empty());
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
}

// Unlike the lost reply above, a 503 leaves nothing on the server. A retry that names the issue
// therefore depends on the replay to put the text there.
TEST_F(SessionNotesSaveTest, AConfirmedSaveNamingALostWriteSettlesIt) {
    Session s = open();
    const SessionID id = plantFinished(s.store);
    s.probe->beforeNextWrite([this] { server().scriptFaults({WorkspaceFault::errorReply("put", 503, "unavailable")}); });
    const ExecutedSave lost = save(s, id, "Agenda");
    ASSERT_TRUE(lost.issue);
    // The replay lands the lost write first, so the read finds it stored.
    const ExecutedSave retry = save(s, id, "Agenda", std::nullopt, {lost.issue});
    EXPECT_EQ(retry.outcome, "alreadySaved");
    // The already-saved retry left the issue open. Without this step the next save, which has
    // another text, would be refused.
    lost.issue->resolveByOwner();
    EXPECT_FALSE(lost.issue->isUnresolved());

    // A write that a later confirmed save names is acknowledged by it.
    s.probe->beforeNextWrite([this] { server().scriptFaults({WorkspaceFault::errorReply("put", 503, "unavailable")}); });
    const ExecutedSave second = save(s, id, "Agenda, revised");
    ASSERT_TRUE(second.issue);
    // Scripted at once and not through the probe's write hook, because the replay is sent while
    // earlier writes are being settled, before this save reaches a write of its own.
    server().scriptFaults({WorkspaceFault::errorReply("put", 503, "unavailable")}); // the replay fails too
    // The failed replay ends the save before it reads or writes, and the issue it named stays open
    // for another try.
    EXPECT_EQ(save(s, id, "Agenda, revised", std::nullopt, {second.issue}).outcome, "outcomeUnknown");
    EXPECT_TRUE(second.issue->isUnresolved());
    server().clearFaults();
    // With the faults gone the replay lands "Agenda, revised"; the read then finds this text and
    // the save has nothing left to write.
    const ExecutedSave settled = save(s, id, "Agenda, revised", std::nullopt, {second.issue});
    EXPECT_EQ(settled.outcome, "alreadySaved");
    EXPECT_EQ(storedMeeting(id).noteText(), "Agenda, revised");
}

// Fixes the order of the decisions: equal text first, then the expected revision, then room for a
// next revision. Swapping the first two would turn a harmless repeat into a conflict.
TEST_F(SessionNotesSaveTest, RevisionChecksComeAfterTheAlreadySavedTestAndAMaximalRevisionRefusesBeforeAnyWrite) {
    Session s = open();
    const SessionID id = plantFinished(s.store);
    ASSERT_EQ(save(s, id, "First").outcome, "saved");
    ASSERT_EQ(save(s, id, "Second").outcome, "saved");

    // The stored text with a stale expected revision is already saved.
    std::size_t first = exchangeCount();
    // The stored revision is 2 and the caller expects 1. The text is equal, so the stale number is
    // not looked at and the answer carries the real revision 2.
    const ExecutedSave same = save(s, id, "Second", 1);
    EXPECT_EQ(same.outcome, "alreadySaved");
    ASSERT_TRUE(same.projection && same.projection->note);
    EXPECT_EQ(same.projection->revision, 2u);
    EXPECT_EQ(same.projection->note->text, "Second");
    EXPECT_EQ(putsSince(first), 0u);
    EXPECT_TRUE(gate_->snapshot().unresolvedWrites.empty());

    // Another text with a stale expected revision conflicts, accepting nothing.
    first = exchangeCount();
    // The same stale 1 against 2, but now the text differs, so the revision check decides.
    const ExecutedSave stale = save(s, id, "Third", 1);
    EXPECT_EQ(stale.outcome, "savedRevisionConflict");
    EXPECT_FALSE(stale.issue);
    EXPECT_EQ(putsSince(first), 0u);
    // The current one, or none at all, saves the next revision.
    const ExecutedSave current = save(s, id, "Third", 2);
    ASSERT_TRUE(current.projection);
    EXPECT_EQ(current.projection->revision, 3u);
    // Without an expected revision the save builds on whatever is stored: 3 + 1 = 4.
    EXPECT_EQ(save(s, id, "Fourth").projection->revision, 4u);

    // A stored revision at the largest value cannot move on.
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    // Changes the stored document directly, as saves moving up by one could not reach this value
    // in a test. The session's revision and the note's are set together so that they agree.
    rewriteStored(s, id, [](MeetingSnapshot& meeting) {
        meeting.session.notesRevision = top;
        meeting.notes = std::vector<NoteRevision>{
            NoteRevision{UUID::random(), meeting.session.id, top, "At the top", Date{700000600}}};
    });
    first = exchangeCount();
    const ExecutedSave refused = save(s, id, "Past the top");
    // Adding one to the largest 64-bit value would wrap to 0 and make the newest notes look like
    // the oldest. The refusal comes before a write is accepted, so there is no issue to settle.
    EXPECT_EQ(refused.outcome, "invalidCheckpoint");
    EXPECT_FALSE(refused.issue);
    EXPECT_EQ(putsSince(first), 0u);
    EXPECT_TRUE(gate_->snapshot().unresolvedWrites.empty());
    EXPECT_EQ(storedMeeting(id).session.notesRevision, top);
    // Its own text is still already saved there.
    const ExecutedSave atTop = save(s, id, "At the top");
    // An equal text needs no next revision, so the limit does not apply.
    EXPECT_EQ(atTop.outcome, "alreadySaved");
    ASSERT_TRUE(atTop.projection);
    EXPECT_EQ(atTop.projection->revision, top);
}

// The store says yes but describes something other than what was written. The coordinator must not
// publish such an answer, and must not leave an issue either, since the write is not in doubt.
TEST_F(SessionNotesSaveTest, AConfirmedWriteWhoseProjectionIsNotTheWrittenNoteFailsWithoutAnIssue) {
    Session s = open();
    const SessionID recording = startRecording(s);
    // Each entry spoils one field that has to match the written checkpoint: its time, the note's
    // identity and the revision.
    const std::vector<std::function<void(MeetingNotesProjection&)>> changes = {
        [](MeetingNotesProjection& p) { p.lastDurableCheckpoint = Date{1.0}; },
        [](MeetingNotesProjection& p) { p.note->id = UUID::random(); },
        [](MeetingNotesProjection& p) { p.revision += 1; },
    };
    // Follows the server's revision, which goes up with each round although the save is reported
    // as failed.
    std::uint64_t revision = 0;
    for (const auto& change : changes) {
        // Only the returned projection is changed; the meeting on the server is written normally.
        s.probe->alterNextProjection(change);
        const std::uint64_t published = snapshotOf(s).revision;
        const ExecutedSave saved = save(s, recording, "Confirmed " + std::to_string(++revision));
        EXPECT_EQ(saved.outcome, "notes:invalidCheckpoint");
        EXPECT_FALSE(saved.issue) << "the store confirmed the write";
        EXPECT_TRUE(gate_->snapshot().unresolvedWrites.empty());
        // Reads 1, 2 and 3 over the rounds, while the live meeting keeps no notes. Each next save
        // works from the stored revision, not from the live one.
        EXPECT_EQ(storedMeeting(recording).session.notesRevision, revision);
        const CoordinatorSnapshot after = snapshotOf(s);
        // No snapshot was published, so observers did not see the rejected projection.
        EXPECT_EQ(after.revision, published);
        EXPECT_TRUE(after.active->notes.empty());
        EXPECT_EQ(after.active->session.state, SessionState::recording);
    }
}

TEST_F(SessionNotesSaveTest, WithThirtyTwoSavesWaitingForTheLockTheNextIsBusyAndTheQueueDrainsInOrder) {
    Session s = open();
    const SessionID id = plantFinished(s.store);
    // Stops the first save inside its read, where it already holds the mutation lock, so the
    // following ones have to queue.
    s.probe->holdNextRead();
    auto holder = start(s.coordinator->executeNotesSave(prepareSave(id, "Queued notes")));
    // Queueing before the holder is inside its read could let another save take the lock first.
    ASSERT_TRUE(soon([&] { return s.probe->heldCount() == 1; }));

    std::vector<std::future<std::shared_ptr<MeetingNotesSaveExecution>>> waiting;
    for (std::size_t i = 0; i < SessionCoordinator::maximumMutationWaiters; ++i) {
        waiting.push_back(start(s.coordinator->executeNotesSave(prepareSave(id, "Queued notes"))));
        // Waiting for the count after each start makes the queue's order certain and ensures it is
        // exactly full for the refused save.
        ASSERT_TRUE(soon([&] { return run(s.coordinator->mutationWaitersForTesting()) == i + 1; }));
    }
    // This call waits for its result while the holder is still held, so getting an answer at all
    // shows that the save was refused and not queued.
    const ExecutedSave refused = save(s, id, "Queued notes");
    EXPECT_EQ(refused.outcome, "coordinatorBusy");
    EXPECT_FALSE(refused.issue);
    EXPECT_EQ(s.probe->reconciles(), 1) << "the busy save reached no store";

    EXPECT_EQ(s.probe->releaseHeld(), 1u);
    EXPECT_EQ(readExecution(outcomeOf<std::shared_ptr<MeetingNotesSaveExecution>>(holder).value.value()).outcome,
              "saved");
    // Each waiter has the same text as the holder. Once it gets the lock it reads the meeting
    // again and finds that text stored.
    for (auto& future : waiting) {
        auto outcome = outcomeOf<std::shared_ptr<MeetingNotesSaveExecution>>(future);
        ASSERT_TRUE(outcome.succeeded());
        EXPECT_EQ(readExecution(*outcome.value).outcome, "alreadySaved");
    }
    // One revision for the holder and the whole queue together, so no waiter wrote a second copy.
    EXPECT_EQ(storedMeeting(id).session.notesRevision, 1u);
    EXPECT_TRUE(run(s.coordinator->mutationLockFreeForTesting()));
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
}

TEST_F(SessionNotesSaveTest, CancellationIsSeenBeforeTheLockAfterItAndAfterTheReadOnly) {
    Session s = open();
    const SessionID id = plantFinished(s.store);

    // Before the lock: the command is claimed, nothing reaches the store.
    CancellationToken early;
    early.cancel();
    auto command = prepareSave(id, "Cancelled early");
    auto execution = run(s.coordinator->executeNotesSave(command, early));
    // Claimed: the caller finishes it like any other.
    EXPECT_EQ(command->revokeUnclaimed(), PrimaryAdmissionRevocation::alreadyClaimed);
    // Cancellation is reported inside the execution, not thrown by `executeNotesSave`, because the
    // command had been claimed by then.
    ExecutedSave saved = readExecution(execution);
    EXPECT_EQ(saved.outcome, "cancellation");
    EXPECT_EQ(s.probe->reconciles(), 0);

    // While waiting for the lock: seen once the lock is taken.
    s.probe->holdNextRead();
    auto holder = start(s.coordinator->executeNotesSave(prepareSave(id, "Holder")));
    ASSERT_TRUE(soon([&] { return s.probe->heldCount() == 1; }));
    CancellationToken waiting;
    auto queued = start(s.coordinator->executeNotesSave(prepareSave(id, "Cancelled in the queue"), waiting));
    // The save must really be in the queue before it is cancelled; otherwise this would repeat the
    // case before the lock.
    ASSERT_TRUE(soon([&] { return run(s.coordinator->mutationWaitersForTesting()) == 1; }));
    waiting.cancel();
    s.probe->releaseHeld();
    EXPECT_EQ(readExecution(outcomeOf<std::shared_ptr<MeetingNotesSaveExecution>>(holder).value.value()).outcome,
              "saved");
    EXPECT_EQ(readExecution(outcomeOf<std::shared_ptr<MeetingNotesSaveExecution>>(queued).value.value()).outcome,
              "cancellation");
    EXPECT_EQ(s.probe->reconciles(), 1) << "only the holder settled earlier writes";

    // During the read: seen right after it, before anything is written.
    CancellationToken reading;
    // The lambda holds a copy of the token, so the test relies on copies sharing one cancelled
    // state.
    s.probe->beforeNextRead([reading] { reading.cancel(); });
    const std::size_t first = exchangeCount();
    saved = save(s, prepareSave(id, "Cancelled while reading"), reading);
    EXPECT_EQ(saved.outcome, "cancellation");
    EXPECT_FALSE(saved.issue);
    EXPECT_EQ(putsSince(first), 0u);
    // The one write is the holder's; the cancelled read led to none.
    EXPECT_EQ(s.probe->writes(), 1);

    // During the write: too late, the save runs to its end.
    CancellationToken writing;
    s.probe->beforeNextWrite([writing] { writing.cancel(); });
    saved = save(s, prepareSave(id, "Cancelled while writing"), writing);
    // Once the write is under way, stopping would leave its outcome open, so the confirmed result
    // is reported in spite of the cancelled token.
    EXPECT_EQ(saved.outcome, "saved");
    EXPECT_EQ(storedMeeting(id).noteText(), "Cancelled while writing");
    EXPECT_TRUE(gate_->snapshot().unresolvedWrites.empty());
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
}

TEST_F(SessionNotesSaveTest, ASaveWhileTheMeetingIsStoppingIsBusyAndAForeignGateClaimsNothing) {
    Session s = open();
    const SessionID id = startRecording(s);
    // A capture stop that hangs keeps the coordinator in its stopping phase for as long as the
    // test needs.
    s.capture->script(testing::FakeCaptureCall::stop, testing::FakeCall::hang());
    auto stopping = start(s.coordinator->stop());
    ASSERT_TRUE(soon([&] { return snapshotOf(s).operation == CoordinatorOperation::stopping; }));
    const ExecutedSave busy = save(s, id, "While stopping");
    EXPECT_EQ(busy.outcome, "coordinatorBusy");
    // Refused before earlier writes are settled, so the store is not touched.
    EXPECT_EQ(s.probe->reconciles(), 0);
    // Lets the pending stop end, so that the wait for it on the next line can return.
    s.capture->releaseHung();
    (void)outcomeOf<void>(stopping);

    auto otherGate = std::make_shared<ApplicationWorkGate>();
    auto foreign = PreparedMeetingNotesSave::prepare(otherGate, id, "Foreign", std::nullopt, std::nullopt,
                                                     std::nullopt, true, {});
    // Here the call itself fails, unlike the busy save above, which returned an execution: the
    // command was not claimed.
    EXPECT_EQ(notesOutcome(attempt(s.coordinator->executeNotesSave(foreign)).failure), "incompatibleGate");
    // Still unclaimed, so its owner can withdraw it from the other gate.
    EXPECT_EQ(foreign->revokeUnclaimed(), PrimaryAdmissionRevocation::revoked);

    auto twice = prepareSave(id, "Twice");
    (void)readExecution(run(s.coordinator->executeNotesSave(twice)));
    // A command can be claimed once. Whatever the first run came to, the second is refused by the
    // gate.
    EXPECT_EQ(notesOutcome(attempt(s.coordinator->executeNotesSave(twice)).failure), "gate:other");
}

TEST_F(SessionNotesSaveTest, SaveNotesTakesTwoHundredThousandBytesAndReportsAnUnconfirmedWriteWithItsIssue) {
    Session s = open();
    const SessionID id = plantFinished(s.store);
    const std::string limit(PreparedMeetingNotesSave::maximumTextBytes, 'n');
    // The limit is inclusive: a text of exactly that many bytes is saved.
    EXPECT_TRUE(attempt(s.coordinator->saveNotes(id, limit)).succeeded());
    EXPECT_EQ(storedMeeting(id).noteText(), limit);

    // Bytes, not characters: 100,001 two-byte characters are over.
    std::string over;
    // Each round adds two bytes, so the text has 200,002 bytes but only 100,001 characters. A
    // check that counted characters would let it pass.
    for (int i = 0; i < 100'001; ++i) over += "\xC3\xA9";
    for (const std::string& text : {limit + "n", over}) {
        const auto refused = attempt(s.coordinator->saveNotes(id, text));
        try {
            std::rethrow_exception(refused.failure);
        } catch (const CoordinatorError& error) {
            EXPECT_EQ(error.code(), CoordinatorError::Code::invalidInput);
            EXPECT_EQ(error.description(), "Notes exceed the local size limit.");
        } catch (...) {
            ADD_FAILURE() << notesOutcome(refused.failure);
        }
    }
    // A text refused for its size must not leave a prepared command registered with the gate.
    EXPECT_TRUE(gate_->snapshot().unclaimedPrimaryCommandIDs.empty());

    s.probe->beforeNextWrite([this] { server().scriptFaults(lostReply()); });
    const auto lost = attempt(s.coordinator->saveNotes(id, "Lost"));
    try {
        // Rethrown to read its type: an unconfirmed write is wrapped together with its issue,
        // which the caller needs for a later retry.
        std::rethrow_exception(lost.failure);
    } catch (const MeetingNotesWriteFailure& failure) {
        ASSERT_TRUE(failure.issue());
        EXPECT_EQ(writeState(failure.issue()), "outcomeUnknown");
        EXPECT_EQ(describe(failure.underlying()), "outcomeUnknown");
    } catch (...) {
        ADD_FAILURE() << notesOutcome(lost.failure);
    }
    // A failure without an issue is thrown as it is.
    const auto conflicting = attempt(s.coordinator->saveNotes(id, "Other"));
    // Blocked by the open "Lost" write. No write of its own was accepted, so the store's error
    // arrives without the wrapper.
    EXPECT_EQ(notesOutcome(conflicting.failure), "outcomeUnknown");
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
    EXPECT_TRUE(gate_->snapshot().unclaimedPrimaryCommandIDs.empty());
}

// ---- The plain store ---------------------------------------------------------------

class SessionNotesPlainStoreTest : public ::testing::Test {
protected:
    // The work guard keeps `run` from returning while no operation is pending. It has to exist
    // before the thread starts, which the members' order of declaration ensures.
    SessionNotesPlainStoreTest() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~SessionNotesPlainStoreTest() override {
        // Shutdown needs the running thread, so it comes first. Dropping the guard then lets `run`
        // return, and only after that can the join end.
        if (coordinator_) result(coordinator_->shutdown());
        coordinator_.reset();
        work_.reset();
        thread_.join();
    }

    // Runs a coroutine on the context's thread and blocks the caller for its result. Calling it
    // from that thread would wait for work only that thread can do.
    template <class T>
    Outcome<T> result(boost::asio::awaitable<T> operation) {
        // Shared with the completion handler, which may still run after the wait below has given
        // up and this function has returned.
        auto promise = std::make_shared<std::promise<ValueOf<T>>>();
        auto future = promise->get_future();
        boost::asio::co_spawn(io_, boxed(std::move(operation)), [promise](std::exception_ptr e, ValueOf<T> v) {
            if (e) {
                promise->set_exception(e);
            } else {
                promise->set_value(std::move(v));
            }
        });
        Outcome<T> outcome;
        // On a timeout the test is marked failed and the outcome goes back with neither a value
        // nor a failure.
        if (future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "operation did not end";
            return outcome;
        }
        try {
            outcome.value.emplace(future.get());
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        return outcome;
    }

    ExecutedSave save(SessionID id, const std::string& text,
                      std::vector<std::shared_ptr<MeetingNotesWriteIssue>> reconciling = {}) {
        auto command =
            PreparedMeetingNotesSave::prepare(gate_, id, text, std::nullopt, std::nullopt, std::nullopt, true,
                                              std::move(reconciling));
        auto outcome = result(coordinator_->executeNotesSave(command));
        // A failure thrown by the call means there is no execution to read, so it is turned into a
        // result without projection or issue.
        if (!outcome.succeeded()) return {notesOutcome(outcome.failure), std::nullopt, nullptr, outcome.failure};
        return readNotesExecution(*outcome.value);
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
    std::shared_ptr<ApplicationWorkGate> gate_ = std::make_shared<ApplicationWorkGate>();
    std::shared_ptr<testing::FakeMeetingStore> store_ = std::make_shared<testing::FakeMeetingStore>();
    // Made by the test itself, hence the null check in the destructor.
    std::shared_ptr<SessionCoordinator> coordinator_;
};

TEST_F(SessionNotesPlainStoreTest, TheCoordinatorClaimsAndAcknowledgesForAPlainStore) {
    auto clock = std::make_shared<ManualClock>(Date{800000000.0}, HostInstant{std::chrono::seconds(100)});
    coordinator_ = SessionCoordinator::make(io_.get_executor(), store_, std::make_shared<testing::FakeCaptureService>(),
                                            SessionClock(clock), gate_, std::nullopt);
    const MeetingSnapshot meeting = meetingAt(sessionStartingWith('3'), 700000000);
    store_->seed(meeting);
    const SessionID id = meeting.session.id;

    const ExecutedSave saved = save(id, "Plain notes");
    EXPECT_EQ(saved.outcome, "saved");
    const std::vector<SessionCheckpoint> accepted = store_->acceptedCheckpoints();
    ASSERT_EQ(accepted.size(), 1u);
    const SessionCheckpoint& written = accepted.front();
    ASSERT_TRUE(written.note);
    EXPECT_EQ(written.note->revision, 1u);
    EXPECT_EQ(written.session.notesRevision, 1u);
    // A notes save writes the note and the session's state only; it must not send recorded content
    // along.
    EXPECT_TRUE(written.segments.empty() && written.generations.empty() && written.gaps.empty());
    EXPECT_EQ(saved.projection->note, written.note);
    EXPECT_EQ(saved.projection->lastDurableCheckpoint, written.session.lastDurableCheckpoint);

    // The store applies the write but its answer is lost.
    store_->script(testing::FakeStoreCall::save,
                   testing::FakeCall::applyThenLoseReply(CloudWorkspaceError(CloudWorkspaceError::Code::unavailable)));
    const ExecutedSave lost = save(id, "Lost answer");
    // The plain store's own error comes through, where the real store reports outcomeUnknown. The
    // issue is kept all the same, because the write had been accepted and its fate is unknown to
    // the caller.
    EXPECT_EQ(lost.outcome, "unavailable");
    ASSERT_TRUE(lost.issue);
    EXPECT_TRUE(lost.issue->isUnresolved());
    EXPECT_EQ(store_->stored(id)->noteText(), "Lost answer");

    // No store-side settling here: the same text is already saved and the
    // named issue stays the owner's.
    const ExecutedSave again = save(id, "Lost answer", {lost.issue});
    EXPECT_EQ(again.outcome, "alreadySaved");
    EXPECT_TRUE(lost.issue->isUnresolved());
    // Needed for the final check that the gate holds no unresolved write.
    lost.issue->resolveByOwner();

    store_->script(testing::FakeStoreCall::load,
                   testing::FakeCall::fail(CloudWorkspaceError(CloudWorkspaceError::Code::unavailable)));
    // The load fails before a write is accepted, so this save adds nothing to the gate's
    // unresolved writes.
    EXPECT_EQ(save(id, "Unread").outcome, "unavailable");
    // The id comes from a fresh snapshot that was not seeded into the store.
    EXPECT_EQ(save(MeetingSnapshot().session.id, "Nowhere").outcome, "sessionNotFound");
    EXPECT_TRUE(gate_->snapshot().unresolvedWrites.empty());
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
}

} // namespace
} // namespace nimbra::storetest::notessave
