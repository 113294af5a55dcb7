// Admitted meeting writes and the settling of lost ones, over the real
// workspace: a failed capture, notes or edit write stays an unresolved issue
// until it is replayed with its first write ID or its owner resolves it.

#include "application/session/CaptureStoreOperation.hpp"
#include "application/session/SessionMutation.hpp"
#include "application/workgate/ApplicationWorkGateError.hpp"
#include "persistence/meetings/MeetingOperationsSupport.hpp"

namespace nimbra::storetest {
namespace {

using namespace std::chrono_literals;

// After the write's own read of the meeting, a put that lands but whose
// reply is lost, and whose read-back fails too.
std::vector<WorkspaceFault> lostPut() {
    // The steps follow the order of the save's own requests: read, put, read-back. The zero delay
    // leaves the first read working and just uses up a step, so that the next fault meets the put.
    return {WorkspaceFault::delayed("get", std::chrono::milliseconds(0)), WorkspaceFault::closeAfterApplying("put"),
            WorkspaceFault::closeBeforeApplying("get")};
}

// Taken from the request body as the server got it, so tests compare what was really sent. A body
// without the field gives an empty string.
std::string writeIDOf(const WorkspaceExchange& exchange) {
    const json::Value body = json::parse(exchange.request.body);
    const json::Value* id = body.asObject().find("writeID");
    return id ? id->asString() : std::string();
}

// The write ID of the first `action` among `exchanges`, empty when none.
std::string firstWriteID(const std::vector<WorkspaceExchange>& exchanges, const std::string& action) {
    for (const auto& exchange : exchanges) {
        if (exchange.action == action) return writeIDOf(exchange);
    }
    return {};
}

// A write whose reply was lost: its outcome is open, never a refusal.
bool leftOpen(const std::exception_ptr& failure) {
    // Two names count as open. Another one, such as "conflict", gives false, because there the
    // outcome is known.
    const std::string name = describe(failure);
    return name == "outcomeUnknown" || name == "unavailable";
}

// The revision goes into both the session and the note so that the two agree. The note gets a
// random ID, so two calls with the same text still build different note revisions.
SessionCheckpoint notesCheckpoint(const MeetingSnapshot& meeting, const std::string& text, std::uint64_t revision) {
    SessionCheckpoint checkpoint;
    checkpoint.session = meeting.session;
    checkpoint.session.notesRevision = revision;
    checkpoint.note = NoteRevision{UUID::random(), meeting.session.id, revision, text, Date{700000500}};
    return checkpoint;
}

// Drives the reconciling step of a notes save by hand, apart from the save itself. Each
// reconciliation a test makes has to be ended with finish, also when the store refused it, or its
// leases stay active on the gate.
class AdmittedWritesTest : public MeetingOperationsTest {
protected:
    // A notes save's read operation reconciling `issues` for `text`.
    struct Reconciliation {
        std::shared_ptr<MeetingNotesStoreOperation> operation;
        ApplicationWorkLease root;
    };
    // Works on the gate alone and sends nothing; the test passes the operation to the store
    // itself. An empty `issues` means that the save names no earlier write it knows of.
    Reconciliation reconciliation(SessionID id, const std::string& text,
                                  std::vector<std::shared_ptr<MeetingNotesWriteIssue>> issues) {
        auto command =
            PreparedMeetingNotesSave::prepare(gate_, id, text, std::nullopt, std::nullopt, std::nullopt, true, issues);
        // The claim comes before the operation, which is built on this lease. It is kept in the
        // result because the operation does not end it.
        ApplicationWorkLease root =
            gate_->claimPrimary(command->admission(), ApplicationActivity::storageMutation, command->identity());
        return {MeetingNotesStoreOperation::read(command, root), root};
    }
    void finish(const Reconciliation& r) {
        // The operation's lease ends first, then the root lease it was made from.
        r.operation->finishLease();
        gate_->finish(r.root);
    }

    // Counts over the whole gate and not per meeting, so zero means that no write at all is left
    // open.
    std::size_t unresolved() { return gate_->snapshot().unresolvedWrites.size(); }
};

TEST_F(AdmittedWritesTest, ALostNotesSaveIsReplayedByTheNextSaveOfItsTextUntilItsOwnerResolvesIt) {
    Store s = makeStore();
    const MeetingSnapshot meeting = meetingWith(1, sessionStartingWith('1'));
    run(s.store->createSession(meeting));
    const std::string key = MeetingDocuments::meetingKey(meeting.session.id);

    // Scripted after the create, so that the faults meet the save's requests and not those of the
    // create.
    server().scriptFaults(lostPut());
    // Marks where the save's exchanges start. Without it, the put that created the meeting could
    // be taken for the lost one.
    std::size_t first = server().exchangeCount();
    auto lost = attempt(s.store->saveCheckpoint(notesCheckpoint(meeting, "Agenda", 1)));
    std::shared_ptr<MeetingNotesWriteIssue> issue;
    try {
        // Rethrown to reach the concrete type, which carries both the issue and the underlying
        // cause.
        std::rethrow_exception(lost.failure);
    } catch (const MeetingNotesWriteFailure& failure) {
        issue = failure.issue();
        EXPECT_TRUE(leftOpen(failure.underlying())) << describe(failure.underlying());
    } catch (...) {
        // FAIL returns from the test, so the code below does not go on with an issue that was not
        // set.
        FAIL() << "expected a notes write failure, got " << ending(lost);
    }
    ASSERT_TRUE(issue && issue->isUnresolved());
    const std::string lostWriteID = firstWriteID(server().exchangesSince(first), "put");
    // The store keeps its own record of the open write under the meeting's key, apart from the
    // issue object. The two are settled separately further down.
    ASSERT_TRUE(inspect(s.store).pending.contains(key));

    // A save of other notes cannot go ahead while this one is open.
    auto other = reconciliation(meeting.session.id, "Other", {});
    first = server().exchangeCount();
    // "Other" is not the text of the open write and the save names no issue, so there is nothing
    // it may replay and it is stopped with the open outcome.
    EXPECT_EQ(ending(attempt(s.store->reconcilePendingNotes(other.operation, {}))), "outcomeUnknown");
    EXPECT_EQ(server().exchangeCount(), first) << "nothing is sent";
    finish(other);

    // The save of the same text naming the issue sends the same intent again.
    auto same = reconciliation(meeting.session.id, "Agenda", {issue});
    first = server().exchangeCount();
    auto replayed = attempt(s.store->reconcilePendingNotes(same.operation, {}));
    ASSERT_TRUE(replayed.succeeded()) << ending(replayed);
    finish(same);
    const auto sent = server().exchangesSince(first);
    // One exchange in all: the replay goes out without a read before it or a read-back after it.
    ASSERT_EQ(sent.size(), 1u);
    // The first put did land, so the repeat must carry the same ID to count as that write and not
    // as a second one.
    EXPECT_EQ(writeIDOf(sent.front()), lostWriteID);
    EXPECT_FALSE(inspect(s.store).pending.contains(key));
    EXPECT_TRUE(issue->isUnresolved()) << "still the save's to acknowledge";

    // Marked reviewed: the next save forgets it without sending anything.
    issue->resolveByOwner();
    // Again a different text and no named issue, just like "Other" above, which was refused. What
    // has changed is that the write was replayed and its issue resolved.
    auto after = reconciliation(meeting.session.id, "Later", {});
    first = server().exchangeCount();
    ASSERT_TRUE(attempt(s.store->reconcilePendingNotes(after.operation, {})).succeeded());
    EXPECT_EQ(server().exchangeCount(), first);
    finish(after);
    // Reconciling settles earlier writes but does not store the new text, so "Later" is not there
    // and the text of the lost save is.
    EXPECT_EQ(storedMeeting(meeting.session.id).noteText(), "Agenda");
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
}

TEST_F(AdmittedWritesTest, AConflictedNotesSaveKeepsNoIssueAndAFailedCaptureWriteStaysListedUntilResolved) {
    Store s = makeStore(Profile::latencyFlowV9);
    const MeetingSnapshot meeting = meetingWith(1, sessionStartingWith('1'));
    // The capture create lands, its reply is lost and so is every read-back
    // and retry: the store cannot tell, so the write stays an issue.
    server().scriptFaults({WorkspaceFault::delayed("get", 0ms), WorkspaceFault::closeAfterApplying("put"),
                           WorkspaceFault::closeBeforeApplying("get"), WorkspaceFault::closeBeforeApplying("get"),
                           WorkspaceFault::closeBeforeApplying("put"), WorkspaceFault::closeBeforeApplying("get")});
    EXPECT_FALSE(attempt(s.store->createSession(meeting)).succeeded());
    // Drops any step not yet used, so that the requests below run without faults.
    server().clearFaults();
    auto issues = run(s.store->unresolvedDirectCaptureWrites());
    // The put and its retry are one write to the store, so they leave one issue between them.
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues.front()->sessionID(), meeting.session.id);
    issues.front()->resolveByOwner(meeting.session.id, issues.front()->id());
    EXPECT_TRUE(run(s.store->unresolvedDirectCaptureWrites()).empty());

    // Another device changed the meeting: a notes save conflicts, which
    // proves nothing was written, so nothing waits for a replay.
    Store plain = makeStore();
    const MeetingSnapshot notes = meetingAt(sessionStartingWith('2'), 700000000);
    run(plain.store->createSession(notes));
    const auto row = stored(MeetingDocuments::meetingDocumentID(notes.session.id));
    // Puts the row back with its own data, through the client and past the store. The content
    // stays the same, but the row moves on from the revision the store last saw, which is enough
    // for a conflict.
    run(plain.client->put(Collection::sessions, row->id, row->revision, UUID::random(), row->data, row->summary,
                          row->active, plain.scope, {}));
    auto conflicted = attempt(plain.store->saveCheckpoint(notesCheckpoint(notes, "Agenda", 1)));
    try {
        std::rethrow_exception(conflicted.failure);
    } catch (const MeetingNotesWriteFailure& failure) {
        EXPECT_EQ(describe(failure.underlying()), "conflict");
    } catch (...) {
        FAIL() << ending(conflicted);
    }
    EXPECT_FALSE(inspect(plain.store).pending.contains(MeetingDocuments::meetingKey(notes.session.id)));
    auto next = reconciliation(notes.session.id, "Other", {});
    // Goes through without naming an issue, where the same call after a lost reply ends as
    // "outcomeUnknown".
    EXPECT_TRUE(attempt(plain.store->reconcilePendingNotes(next.operation, {})).succeeded());
    finish(next);
}

TEST_F(AdmittedWritesTest, ANotesReconciliationWhileAnotherWriteHoldsTheMeetingIsBusyAndLeavesTheKeyHeld) {
    Store s = makeStore();
    const MeetingSnapshot meeting = meetingWith(1, sessionStartingWith('1'));
    run(s.store->createSession(meeting));
    const std::string key = MeetingDocuments::meetingKey(meeting.session.id);
    // Takes the key by hand in place of a running write, which keeps the meeting held for as long
    // as the test needs.
    onStore(s.store, [&] { s.store->acquire(key); }); // a capture checkpoint is writing
    auto save = reconciliation(meeting.session.id, "Agenda", {});
    // A key held by a running write gives "busy"; "outcomeUnknown" is for a write that has ended
    // without a known result.
    EXPECT_EQ(ending(attempt(s.store->reconcilePendingNotes(save.operation, {}))), "busy");
    finish(save);
    // Still held: the writer's own exit releases it, not the refused save.
    EXPECT_EQ(ending(attempt(s.store->saveCheckpoint({meeting.session, {}, {}, {}, std::nullopt}))), "busy");
    onStore(s.store, [&] { s.store->releaseKey(key); });
    // The same checkpoint that was just refused now passes, so the held key was all that stood in
    // its way.
    EXPECT_TRUE(attempt(s.store->saveCheckpoint({meeting.session, {}, {}, {}, std::nullopt})).succeeded());
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
}

// Takes an edit through its steps: make the command, claim a receipt, load the meeting, freeze the
// baseline, accept the write. The test then saves or deletes with the receipt and finishes it.
class MeetingEditsTest : public AdmittedWritesTest {
protected:
    struct Edit {
        std::shared_ptr<PreparedSessionMutation> command;
        std::shared_ptr<SessionMutationReceipt> receipt;
        // Empty when the load succeeded but found no meeting, as after a delete.
        std::optional<MeetingSnapshot> meeting;
    };

    // An admitted edit, read through the store and ready to write.
    Edit begin(const Store& s, SessionID id, PreparedSessionMutation::Change change) {
        Edit edit;
        edit.command = PreparedSessionMutation::make(id, std::move(change), gate_);
        edit.receipt = edit.command->claim(gate_);
        // The load also settles an earlier lost edit of the meeting before it reads, so calling
        // begin can itself send a put or a delete.
        auto read = attempt(s.store->loadMutationSession(edit.receipt));
        // Throws because the ASSERT macros work only in functions that return void.
        if (!read.succeeded()) throw std::runtime_error("load failed: " + ending(read));
        edit.meeting = *read.value;
        if (edit.meeting) edit.receipt->freezeBaseline(*edit.meeting);
        edit.receipt->acceptWrite();
        return edit;
    }

    // Changes the title and leaves the note and all lists empty, which is the exact shape a rename
    // may store.
    static SessionCheckpoint renamed(const MeetingSnapshot& meeting, const std::string& title) {
        SessionCheckpoint checkpoint;
        checkpoint.session = meeting.session;
        checkpoint.session.title = title;
        return checkpoint;
    }
};

TEST_F(MeetingEditsTest, ACheckpointThatIsNotExactlyTheEditIsRefusedBeforeTheStoreIsClaimed) {
    Store s = makeStore();
    const MeetingSnapshot meeting = meetingAt(sessionStartingWith('1'), 700000000);
    run(s.store->createSession(meeting));
    struct Row {
        const char* name;
        std::function<void(SessionCheckpoint&)> spoil;
    };
    // Each row adds or changes one thing in an otherwise valid checkpoint, so a refusal can be put
    // down to that one thing. The meeting needs at least one segment and one generation, as
    // front() is called on both.
    const std::vector<Row> rows{
        {"a segment", [&](SessionCheckpoint& c) { c.segments.push_back(meeting.segments.items().front()); }},
        {"a note", [&](SessionCheckpoint& c) { c.note = NoteRevision{UUID::random(), meeting.session.id, 1, "x", {}}; }},
        {"a generation", [&](SessionCheckpoint& c) { c.generations.push_back(meeting.generations.items().front()); }},
        {"a gap", [&](SessionCheckpoint& c) { c.gaps.push_back(testing::gap(0)); }},
        {"another meeting", [&](SessionCheckpoint& c) { c.session.id = SessionID(UUID::random()); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new edit for each row, as the good save at the end of the loop uses up the receipt.
        // From the second row on the title already is "Renamed", and saving it again still
        // succeeds.
        Edit edit = begin(s, meeting.session.id, PreparedSessionMutation::Rename{"Renamed"});
        SessionCheckpoint checkpoint = renamed(*edit.meeting, "Renamed");
        row.spoil(checkpoint);
        const std::size_t first = server().exchangeCount();
        EXPECT_EQ(ending(attempt(s.store->saveSessionMutation(checkpoint, edit.receipt))), "invalidCheckpoint");
        EXPECT_EQ(server().exchangeCount(), first);
        // Not claimed: the same receipt can still store the right checkpoint.
        ASSERT_TRUE(attempt(s.store->saveSessionMutation(renamed(*edit.meeting, "Renamed"), edit.receipt)).succeeded());
        edit.receipt->finish();
    }
    // A delete of a rename is refused too.
    Edit rename = begin(s, meeting.session.id, PreparedSessionMutation::Rename{"Again"});
    EXPECT_EQ(ending(attempt(s.store->deleteSessionMutation(rename.receipt))), "invalidCheckpoint");
    rename.receipt->finish();
    // Still the title from the loop: "Again" was begun but not saved, and the refused delete left
    // the meeting in place.
    EXPECT_EQ(storedMeeting(meeting.session.id).session.title, "Renamed");
}

TEST_F(MeetingEditsTest, AnEditAfterALostEditReplaysItAndAcknowledgesItsIssue) {
    Store s = makeStore();
    const MeetingSnapshot meeting = meetingAt(sessionStartingWith('1'), 700000000);
    run(s.store->createSession(meeting));

    Edit lost = begin(s, meeting.session.id, PreparedSessionMutation::Rename{"Lost rename"});
    // Set after begin, whose load would otherwise use up the scripted steps before the save.
    server().scriptFaults(lostPut());
    std::size_t first = server().exchangeCount();
    auto lostSave = attempt(s.store->saveSessionMutation(renamed(*lost.meeting, "Lost rename"), lost.receipt));
    EXPECT_TRUE(leftOpen(lostSave.failure)) << ending(lostSave);
    const std::string lostWriteID = firstWriteID(server().exchangesSince(first), "put");
    lost.receipt->finish();
    // The command still holds the issue after its receipt is finished, which is why Edit keeps
    // both.
    auto issue = lost.command->writeIssue();
    ASSERT_TRUE(issue && issue->isUnresolved());

    // Counted before begin, because the replay happens inside its load.
    first = server().exchangeCount();
    Edit next = begin(s, meeting.session.id, PreparedSessionMutation::Rename{"Next"});
    ASSERT_TRUE(next.meeting.has_value());
    EXPECT_EQ(next.meeting->session.title, "Lost rename") << "read after the replay";
    const auto sent = server().exchangesSince(first);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().action, "put") << "replayed without reading first";
    EXPECT_EQ(firstWriteID(sent, "put"), lostWriteID);
    EXPECT_FALSE(issue->isUnresolved()) << "acknowledged with the new edit's receipt";
    ASSERT_TRUE(attempt(s.store->saveSessionMutation(renamed(*next.meeting, "Next"), next.receipt)).succeeded());
    next.receipt->finish();
    EXPECT_EQ(storedMeeting(meeting.session.id).session.title, "Next");
    EXPECT_EQ(unresolved(), 0u);
}

TEST_F(MeetingEditsTest, AnEditAfterAConflictedEditWaitsForItsIssueToBeResolved) {
    Store s = makeStore();
    const MeetingSnapshot meeting = meetingAt(sessionStartingWith('1'), 700000000);
    run(s.store->createSession(meeting));
    // Loaded before the row is changed below, so this edit's baseline is out of date by the time
    // it is saved.
    Edit failed = begin(s, meeting.session.id, PreparedSessionMutation::Rename{"Mine"});
    const auto row = stored(MeetingDocuments::meetingDocumentID(meeting.session.id));
    run(s.client->put(Collection::sessions, row->id, row->revision, UUID::random(), row->data, row->summary,
                      row->active, s.scope, {}));
    EXPECT_EQ(ending(attempt(s.store->saveSessionMutation(renamed(*failed.meeting, "Mine"), failed.receipt))),
              "conflict");
    failed.receipt->finish();

    // Done step by step, as begin would throw on the failed load. Unlike a conflicted notes save,
    // a conflicted edit keeps its issue and blocks the next edit of the meeting.
    auto command = PreparedSessionMutation::make(meeting.session.id, PreparedSessionMutation::Rename{"x"}, gate_);
    auto receipt = command->claim(gate_);
    EXPECT_EQ(ending(attempt(s.store->loadMutationSession(receipt))), "outcomeUnknown") << "nothing can be replayed";
    receipt->finish();
    // Resolved through the failed edit's own command, after which a new edit loads as usual.
    failed.command->resolveWriteIssueByOwner();
    Edit after = begin(s, meeting.session.id, PreparedSessionMutation::Rename{"After"});
    EXPECT_TRUE(after.meeting.has_value());
    after.receipt->finish();
}

TEST_F(MeetingEditsTest, AnEditAfterALostDeleteResendsTheSameDeleteAndFindsNoMeeting) {
    Store s = makeStore();
    const MeetingSnapshot meeting = meetingAt(sessionStartingWith('1'), 700000000);
    run(s.store->createSession(meeting));
    Edit removal = begin(s, meeting.session.id, PreparedSessionMutation::Delete{});
    // A single step is enough: the delete is applied, its reply is lost, and the call fails
    // although the meeting is gone.
    server().scriptFaults({WorkspaceFault::closeAfterApplying("delete")});
    std::size_t first = server().exchangeCount();
    EXPECT_FALSE(attempt(s.store->deleteSessionMutation(removal.receipt)).succeeded());
    std::string deleteWriteID;
    for (const auto& exchange : server().exchangesSince(first)) {
        if (exchange.action == "delete") deleteWriteID = writeIDOf(exchange);
    }
    removal.receipt->finish();
    auto issue = removal.command->writeIssue();
    ASSERT_TRUE(issue && issue->isUnresolved());

    first = server().exchangeCount();
    Edit next = begin(s, meeting.session.id, PreparedSessionMutation::Rename{"Gone"});
    EXPECT_FALSE(next.meeting.has_value());
    std::vector<std::string> resent;
    for (const auto& exchange : server().exchangesSince(first)) {
        if (exchange.action == "delete") resent.push_back(writeIDOf(exchange));
    }
    // Comparing whole lists checks two things at once: one delete was resent, and it carried the
    // first delete's ID.
    EXPECT_EQ(resent, std::vector<std::string>{deleteWriteID});
    EXPECT_FALSE(issue->isUnresolved());
    next.receipt->finish();
}

} // namespace
} // namespace nimbra::storetest
