/*
 * Checks how a notes save is prepared, reconciled and acknowledged against an ApplicationWorkGate.
 * Tests that need a gate build their own, so the leases and commands counted in a snapshot come
 * from that test or table row alone. A prepared save carries an admission that claimPrimary()
 * turns into a root lease, and reconciliation, further writes and the save execution then run
 * under that root. Outcomes are compared as strings, so one table can expect success, a notes
 * error or a gate error.
 */
#include "application/session/MeetingNotesSave.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/workgate/ApplicationWorkGateError.hpp"

namespace nimbra::meetingnotessavetest {
namespace {

using NotesCode = MeetingNotesWorkError::Code;
using GateCode = ApplicationWorkGateError::Code;

// Two distinct meetings, so that an issue made for meetingB can be offered to a save for meetingA
// and be refused.
const SessionID meetingA{UUID::random()};
const SessionID meetingB{UUID::random()};

// The two error types get different prefixes, so equal code numbers from the two enums cannot be
// confused. An exception of another type is not caught here and fails the running test.
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const MeetingNotesWorkError& error) {
        return "notes:" + std::to_string(static_cast<int>(error.code()));
    } catch (const ApplicationWorkGateError& error) {
        return "gate:" + std::to_string(static_cast<int>(error.code()));
    }
    return "success";
}
// These two must format exactly as failureOf() does, or the expected strings stop matching.
std::string notes(NotesCode code) { return "notes:" + std::to_string(static_cast<int>(code)); }
std::string gateError(GateCode code) { return "gate:" + std::to_string(static_cast<int>(code)); }

struct Fixture {
    std::shared_ptr<ApplicationWorkGate> gate = std::make_shared<ApplicationWorkGate>();

    // An unconfirmed write of `text` for `meeting` in `in`, marked outcomeUnknown.
    std::shared_ptr<MeetingNotesWriteIssue> issue(SessionID meeting, std::string text,
                                                  std::shared_ptr<ApplicationWorkGate> in = nullptr) {
        // Without an explicit gate the issue belongs to the fixture's gate, which is the one
        // prepare() is given in the table.
        if (!in) in = gate;
        ApplicationWorkLease root = in->admitRoot(ApplicationActivity::storageMutation);
        AcceptedWrite write = in->acceptWrite(root);
        // markWrite() takes the root, so the write is marked before finish() gives that root back.
        // The issue then outlives its root with the write still unresolved.
        in->markWrite(write, AcceptedWriteState::outcomeUnknown, root);
        in->finish(root);
        return std::make_shared<MeetingNotesWriteIssue>(meeting, std::move(text), 1, in, write);
    }
};

TEST(MeetingNotesSaveTest, PreparationRefusalsTable) {
    // Rows are built once, before any gate exists, so each takes its Fixture as an argument and
    // gets a fresh one in the loop below.
    struct Row {
        std::string name;
        std::function<std::string(Fixture&)> prepare;
        std::string expected;
    };
    auto prepare = [](Fixture& f, std::string text, std::optional<ApplicationEditorRegistration> editor = {},
                      std::optional<std::uint64_t> revision = {},
                      std::vector<std::shared_ptr<MeetingNotesWriteIssue>> issues = {}) {
        return failureOf([&] {
            (void)PreparedMeetingNotesSave::prepare(f.gate, meetingA, std::move(text), std::nullopt, editor, revision,
                                                    true, std::move(issues));
        });
    };
    std::string twoByteLetters;
    // The limit counts bytes, not letters: 100,001 letters of two bytes each make 200,002 bytes,
    // over the 200,000 that the first row still accepts.
    for (int i = 0; i < 100'001; ++i) twoByteLetters += "\xC3\xA9";
    const std::vector<Row> rows = {
        {"200,000 bytes", [&](Fixture& f) { return prepare(f, std::string(200'000, 'a')); }, "success"},
        {"200,001 bytes", [&](Fixture& f) { return prepare(f, std::string(200'001, 'a')); },
         notes(NotesCode::invalidCommand)},
        {"100,001 two-byte letters", [&](Fixture& f) { return prepare(f, twoByteLetters); },
         notes(NotesCode::invalidCommand)},
        {"revision without editor", [&](Fixture& f) { return prepare(f, "x", std::nullopt, 0); },
         notes(NotesCode::invalidCommand)},
        {"editor without revision",
         [&](Fixture& f) {
             return prepare(f, "x", f.gate->registerEditor(ApplicationEditorPurpose::meetingNotes, true));
         },
         notes(NotesCode::invalidCommand)},
        {"editor of another purpose",
         [&](Fixture& f) {
             return prepare(f, "x", f.gate->registerEditor(ApplicationEditorPurpose::meetingTitle, true), 0);
         },
         notes(NotesCode::invalidPurpose)},
        {"editor revision moved on",
         [&](Fixture& f) {
             // A newly registered editor stands at revision 0, the value EditorAcknowledgement
             // prepares with, so 3 conflicts. The gate detects this, hence a gate error rather
             // than a notes error.
             return prepare(f, "x", f.gate->registerEditor(ApplicationEditorPurpose::meetingNotes, true), 3);
         },
         gateError(GateCode::editorRevisionConflict)},
        {"matching issue", [&](Fixture& f) { return prepare(f, "x", {}, {}, {f.issue(meetingA, "x")}); }, "success"},
        {"the same issue twice",
         [&](Fixture& f) {
             // The issue would be accepted once, as the row "matching issue" shows; only the
             // repetition makes the list invalid.
             auto issue = f.issue(meetingA, "x");
             return prepare(f, "x", {}, {}, {issue, issue});
         },
         notes(NotesCode::invalidReconciliation)},
        {"issue of another meeting", [&](Fixture& f) { return prepare(f, "x", {}, {}, {f.issue(meetingB, "x")}); },
         notes(NotesCode::invalidReconciliation)},
        {"issue whose text differs", [&](Fixture& f) { return prepare(f, "x", {}, {}, {f.issue(meetingA, "y")}); },
         notes(NotesCode::invalidReconciliation)},
        {"issue of another gate",
         [&](Fixture& f) {
             // Meeting and text both match here, which leaves the foreign gate as the only ground
             // for refusal.
             return prepare(f, "x", {}, {}, {f.issue(meetingA, "x", std::make_shared<ApplicationWorkGate>())});
         },
         notes(NotesCode::invalidReconciliation)},
        {"issue already settled",
         [&](Fixture& f) {
             auto issue = f.issue(meetingA, "x");
             // Settling the issue before prepare() leaves nothing to reconcile, and a settled
             // issue is refused rather than skipped.
             issue->resolveByOwner();
             return prepare(f, "x", {}, {}, {issue});
         },
         notes(NotesCode::invalidReconciliation)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        EXPECT_EQ(row.prepare(f), row.expected);
        // A successful prepare() leaves one command waiting to be claimed, a refused one leaves
        // none. The issues made by some rows do not count here, because their roots were admitted
        // directly and finished.
        const auto snapshot = f.gate->snapshot();
        EXPECT_EQ(snapshot.unclaimedPrimaryCommandIDs.size(), row.expected == "success" ? 1u : 0u)
            << "a refusal admits nothing";
    }
}

TEST(MeetingNotesSaveTest, IssuesSettleOnceAndOnlyWhenTheStoreHasAnswered) {
    Fixture f;
    auto issue = f.issue(meetingA, "agenda");
    EXPECT_TRUE(issue->isUnresolved());
    // The revision is an optional part of the match: issue() creates its issues with revision 1,
    // and the next check leaves the revision out and fails on the text alone.
    EXPECT_TRUE(issue->matches(meetingA, "agenda", 1));
    EXPECT_FALSE(issue->matches(meetingA, "agenda!"));

    // A save that reconciles it acknowledges it; one settled elsewhere first
    // is accepted too.
    auto save = PreparedMeetingNotesSave::prepare(f.gate, meetingA, "agenda", std::nullopt, std::nullopt, std::nullopt,
                                                  false, {issue});
    // Reconciling needs a root lease, so the prepared admission is claimed first, with the
    // identity of the same save.
    ApplicationWorkLease root = f.gate->claimPrimary(save->admission(), ApplicationActivity::storageMutation,
                                                     save->identity());
    save->reconcile(root);
    EXPECT_FALSE(issue->isUnresolved());
    EXPECT_NO_THROW(save->reconcile(root));
    // The write was settled by reconcile(), so the owner has nothing left to resolve and the gate
    // itself refuses. This differs from reconcile(), which tolerates the repetition above.
    EXPECT_EQ(failureOf([&] { issue->resolveByOwner(); }), gateError(GateCode::writeUnavailable));

    // A write still in flight cannot be marked reviewed.
    AcceptedWrite pending = f.gate->acceptWrite(root);
    MeetingNotesWriteIssue running(meetingA, "agenda", 2, f.gate, pending);
    EXPECT_EQ(failureOf([&] { running.resolveByOwner(); }), notes(NotesCode::receiverNotAcknowledged));
    // notAcknowledged is an answer, even if not a success, so the same call that was refused two
    // lines earlier now settles the issue.
    f.gate->markWrite(pending, AcceptedWriteState::notAcknowledged, root);
    EXPECT_EQ(failureOf([&] { running.resolveByOwner(); }), "success");
    EXPECT_FALSE(running.isUnresolved());

    // finish() twice returns the root once.
    MeetingNotesSaveExecution execution(save, root, MeetingNotesProjection{}, nullptr);
    execution.finish();
    execution.finish();
    EXPECT_FALSE(f.gate->snapshot().activeLeaseIDs.contains(root.id()));
}

TEST(MeetingNotesSaveTest, EditorAcknowledgement) {
    Fixture f;
    auto editor = f.gate->registerEditor(ApplicationEditorPurpose::meetingNotes, true);
    auto save = PreparedMeetingNotesSave::prepare(f.gate, meetingA, "x", std::nullopt, editor, 0, true, {});
    ApplicationWorkLease root = f.gate->claimPrimary(save->admission(), ApplicationActivity::storageMutation,
                                                     save->identity());
    MeetingNotesSaveExecution saved(save, root, MeetingNotesProjection{}, nullptr);
    // The save was prepared at revision 0; acknowledging it moves the editor to 1. The second call
    // still compares against 0, finds 1 and returns nothing.
    EXPECT_EQ(saved.acknowledgeEditor(), 1u);
    // The user typed since: the revision moved on, nothing changes.
    EXPECT_EQ(saved.acknowledgeEditor(), std::nullopt);
    // Given the current revision 1, this call moves the editor on to 2.
    EXPECT_EQ(saved.preserveEditorDirty(1), 2u);

    // An execution can hold an error in place of a projection; acknowledging then rethrows that
    // error and never reports a revision. It shares the root with the execution above, so the one
    // finish() at the end returns it.
    MeetingNotesSaveExecution failed(
        save, root, std::make_exception_ptr(MeetingNotesWorkError(NotesCode::savedRevisionConflict)), nullptr);
    EXPECT_EQ(failureOf([&] { (void)failed.acknowledgeEditor(); }), notes(NotesCode::savedRevisionConflict));
    saved.finish();
}

TEST(MeetingNotesSaveTest, EveryRefusalHasAText) {
    // Walking the full list of codes makes a listed code without a description fail here.
    for (auto code : allMeetingNotesWorkErrorCodes) EXPECT_FALSE(MeetingNotesWorkError(code).description().empty());
    EXPECT_EQ(MeetingNotesWorkError(NotesCode::savedRevisionConflict).description(),
              "These notes changed on another device. Your draft is preserved. Discard it to load the saved notes.");
}

} // namespace
} // namespace nimbra::meetingnotessavetest
