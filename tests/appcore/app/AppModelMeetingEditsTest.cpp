// Renames, transcript corrections and deletions of saved meetings through
// the signed-in model, the real coordinator and the real meeting store on
// the workspace server: admission limits, stale and repeated executions, a
// write whose reply was lost (kept for review once, pruned once confirmed,
// marked reviewed), and the whole clean-up after deleting the shown meeting.

#include <algorithm>
#include <chrono>

#include "appcore/app/AppModelRecordsFixture.hpp"
#include "application/workgate/CoordinatorError.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodeltest {
namespace meetingedits {

using namespace std::chrono_literals;
using testing::WorkspaceFault;

// Drives edits of saved meetings through the model in two steps: a change is first prepared, which
// opens account work for it, and then executed once. Most checks compare the stored meeting, the
// server's exchange count, the notice and the list of issues, since these can disagree when a
// reply is lost. Server faults are scripted only after the meeting is recorded and the edit
// prepared, and cleared before the checks, because they strike whichever matching requests come
// next. The last test goes round the server and feeds the model's issue list by hand to reach its
// limit.
constexpr std::string_view busyText = "Another session operation is still finishing.";

class AppModelMeetingEditsTest : public AppModelRecordsTest {
protected:
    // A refusal is thrown inside the model, and onMain has to hand it back to the caller, as the
    // tests catch CoordinatorError in their own bodies.
    std::shared_ptr<PreparedSessionMutation> prepare(SessionID id, PreparedSessionMutation::Change change) {
        return onMain([&] { return model->prepareSessionMutation(id, std::move(change)); });
    }
    // True means the edit was stored and confirmed. False covers an edit that was withdrawn,
    // refused or already taken, and also one that landed without a confirmation.
    bool execute(const std::shared_ptr<PreparedSessionMutation>& command) {
        return await([&] { return model->executeSessionMutation(command); });
    }
    std::vector<std::shared_ptr<PreparedSessionMutation>> issues() {
        return onMain([&] { return model->sessionMutationIssues(); });
    }
    // The rename lands at the server but neither its reply nor a read-back arrives.
    void loseTheNextWritesReply() {
        // The two gets with a zero delay go through and only use up the reads made before the
        // write. Without them the closing faults would hit those reads, and the edit would fail
        // before its put was sent.
        server().scriptFaults({WorkspaceFault::delayed("get", 0ms), WorkspaceFault::delayed("get", 0ms),
                               WorkspaceFault::closeAfterApplying("put"), WorkspaceFault::closeBeforeApplying("get"),
                               WorkspaceFault::closeBeforeApplying("get")});
    }
};

TEST_F(AppModelMeetingEditsTest, ARenameAndACorrectionAreStoredAndASecondExecutionDoesNothing) {
    const SessionID id = recordMeeting("Weekly sync", {"We talked about the budgte."});
    const auto rename = prepare(id, MeetingRenameIntent{id, "Budget sync"}.change());
    // One prepared edit accounts for one binding and one piece of open work before it has run at
    // all. The first execution uses the binding up, which is why the second finds none.
    EXPECT_EQ(onMain([&] { return AppModelTestAccess::sessionMutationBindingCount(*model); }), 1u);
    EXPECT_EQ(onMain([&] { return AppModelTestAccess::openAccountWork(*model).size(); }), 1u)
        << "held from the preparation";
    EXPECT_TRUE(execute(rename));
    EXPECT_EQ(storedTitle(id), "Budget sync");
    // Taken once: the second call finds no binding and writes nothing.
    const std::size_t exchanges = server().exchangeCount();
    EXPECT_FALSE(execute(rename));
    EXPECT_EQ(server().exchangeCount(), exchanges);

    // A correction names its segment by ID, so the ID has to be read from the stored meeting.
    const SegmentID segment = stored(id)->segments[0].id;
    const auto correction = prepare(id, TranscriptCorrectionSaveIntent{id, segment, "We talked about the budget."}.change());
    EXPECT_TRUE(execute(correction));
    EXPECT_EQ(stored(id)->segments[0].text(), "We talked about the budget.");
    // Checked after the repeated execution as well, so that one must leave neither a notice nor an
    // issue behind.
    EXPECT_EQ(notice(), std::nullopt);
    EXPECT_TRUE(issues().empty());
    expectSettled();
}

TEST_F(AppModelMeetingEditsTest, The65thPreparationIsRefusedAndStaleEditsAreWithdrawn) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    std::vector<std::shared_ptr<PreparedSessionMutation>> prepared;
    // n runs from 0 to 63, which makes 64 edits, so the call after the loop is the 65th. None of
    // them is executed, and so each keeps its place in the count.
    for (int n = 0; n < 64; ++n) prepared.push_back(prepare(id, MeetingRenameIntent{id, "Title " + std::to_string(n)}.change()));
    try {
        (void)prepare(id, MeetingRenameIntent{id, "One too many"}.change());
        ADD_FAILURE() << "the 65th edit was admitted";
    } catch (const CoordinatorError& error) {
        EXPECT_EQ(error.description(), busyText);
    }
    // The refused preparation must not leave work open behind it: the count is still 64, not 65.
    EXPECT_EQ(onMain([&] { return AppModelTestAccess::openAccountWork(*model).size(); }), 64u);
    // The quit begins: every prepared edit is withdrawn, nothing is written.
    onMain([&] { AppModelTestAccess::beginTermination(*model); });
    // Counted after the quit has begun, so an equal count below means that the 64 executions sent
    // nothing.
    const std::size_t exchanges = server().exchangeCount();
    for (const auto& command : prepared) EXPECT_FALSE(execute(command));
    EXPECT_EQ(server().exchangeCount(), exchanges);
    EXPECT_EQ(storedTitle(id), "Weekly sync");
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
    expectSettled();
}

// The same refusal shows in three ways: a new preparation throws, renameSession returns false and
// sets a notice, and an edit prepared earlier returns false when executed.
TEST_F(AppModelMeetingEditsTest, DuringAnAccountChangeNothingIsPreparedAndAnEarlierEditDoesNotRun) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    // Prepared before the change is switched on, since preparing it later would throw and leave
    // nothing to execute.
    const auto before = prepare(id, MeetingRenameIntent{id, "Renamed before the switch"}.change());
    onMain([&] { model->setCloudWorkspaceChanging(true); });
    EXPECT_THROW((void)prepare(id, MeetingRenameIntent{id, "Renamed during the switch"}.change()), CoordinatorError);
    EXPECT_FALSE(await([&] { return model->renameSession(MeetingRenameIntent{id, "Renamed during the switch"}); }));
    EXPECT_EQ(notice(), "The meeting title could not begin saving. " + std::string(busyText));
    // Runs while the change is still on; the switch is turned off only afterwards, for the final
    // checks.
    EXPECT_FALSE(execute(before));
    onMain([&] { model->setCloudWorkspaceChanging(false); });
    EXPECT_EQ(storedTitle(id), "Weekly sync");
    expectSettled();
}

TEST_F(AppModelMeetingEditsTest, AnEditWhoseReplyWasLostIsKeptOnceUntilALaterEditConfirmsIt) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    const auto lost = prepare(id, MeetingRenameIntent{id, "Lost rename"}.change());
    // Scripted this late so that the requests of the recording cannot use up the faults meant for
    // the rename.
    loseTheNextWritesReply();
    EXPECT_FALSE(execute(lost));
    server().clearFaults();
    ASSERT_TRUE(notice().has_value());
    // rfind with a start position of 0 can match only at index 0, so this tests for a prefix and
    // leaves the error text behind it open.
    EXPECT_EQ(notice()->rfind("The change could not be saved. Your edit remains available. ", 0), 0u) << *notice();
    ASSERT_EQ(issues().size(), 1u);
    // Compares pointers: the list holds the very command that was executed, and that pointer is
    // what resolveSessionMutationIssue takes.
    EXPECT_EQ(issues().front(), lost);
    EXPECT_EQ(storedTitle(id), "Lost rename") << "it did land";
    // Executing it again neither runs nor lists it a second time.
    EXPECT_FALSE(execute(lost));
    EXPECT_EQ(issues().size(), 1u);

    // The next edit of the meeting confirms the lost write: the list is pruned.
    const SegmentID segment = stored(id)->segments[0].id;
    // A correction is enough to settle the lost rename, as both belong to the same meeting. The
    // gate's unresolved write has to go together with the list entry.
    EXPECT_TRUE(execute(prepare(id, TranscriptCorrectionSaveIntent{id, segment, "Status round, short."}.change())));
    EXPECT_TRUE(issues().empty());
    EXPECT_TRUE(gate_->snapshot().unresolvedWrites.empty());
    expectSettled();
}

TEST_F(AppModelMeetingEditsTest, ALostEditIsMarkedReviewedOnlyUnderItsOwnAccountState) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    const auto lost = prepare(id, MeetingRenameIntent{id, "Lost rename"}.change());
    loseTheNextWritesReply();
    EXPECT_FALSE(execute(lost));
    server().clearFaults();
    ASSERT_EQ(issues().size(), 1u);
    // The gate keeps its own record of the write beside the model's list, so both are checked
    // before and after the review.
    EXPECT_FALSE(gate_->snapshot().unresolvedWrites.empty());
    // Not while the account changes, and not for an edit never listed.
    onMain([&] { model->setCloudWorkspaceChanging(true); });
    EXPECT_FALSE(onMain([&] { return model->resolveSessionMutationIssue(lost); }));
    onMain([&] { model->setCloudWorkspaceChanging(false); });
    EXPECT_EQ(issues().size(), 1u);
    // Made directly on the gate, so the model has never had this edit in its list.
    const auto other = PreparedSessionMutation::make(id, PreparedSessionMutation::Rename{"Other"}, gate_);
    EXPECT_FALSE(onMain([&] { return model->resolveSessionMutationIssue(other); }));
    // Nothing will execute this edit, so the test withdraws it itself before expectSettled runs.
    other->revokeUnclaimed();
    // Reviewed: listed no more, the gate no longer holds the write.
    EXPECT_TRUE(onMain([&] { return model->resolveSessionMutationIssue(lost); }));
    EXPECT_TRUE(issues().empty());
    EXPECT_TRUE(gate_->snapshot().unresolvedWrites.empty());
    // A repeated review finds no entry and returns false.
    EXPECT_FALSE(onMain([&] { return model->resolveSessionMutationIssue(lost); }));
    expectSettled();
}

TEST_F(AppModelMeetingEditsTest, DeletingTheShownMeetingCleansUpEverythingOfIt) {
    // The second meeting shows that the clean-up stops at the deleted one.
    const SessionID kept = recordMeeting("Kept", {"Something else."});
    const SessionID id = recordMeeting("Doomed", {"To be deleted."});
    onMain([&] {
        // The doomed meeting is made the shown one and given an unsaved notes draft, so that the
        // deletion has a destination to leave and a draft to drop.
        model->setDestination(ConsoleDestination::meeting(id));
        ASSERT_TRUE(model->openMeetingNotesDraft(id));
        ASSERT_TRUE(model->meetingNotesDrafts()->update("my notes", id));
    });
    const auto command = prepare(id, PreparedSessionMutation::Delete{});
    EXPECT_TRUE(execute(command));
    onMain([&] {
        EXPECT_EQ(model->destination(), ConsoleDestination::sessions());
        // The two sets have different lifetimes: an ID is in deletingSessionIDs only while its
        // deletion runs, but stays in locallyDeletedSessions once that has succeeded.
        EXPECT_TRUE(model->locallyDeletedSessions().contains(id));
        EXPECT_FALSE(model->deletingSessionIDs().contains(id));
        EXPECT_FALSE(AppModelTestAccess::snapshots(*model).contains(id));
        EXPECT_TRUE(AppModelTestAccess::snapshots(*model).contains(kept));
        EXPECT_EQ(model->sessions().find(id), nullptr);
        EXPECT_NE(model->sessions().find(kept), nullptr);
        EXPECT_EQ(model->meetingNotesDrafts()->text(id), nullptr);
        EXPECT_FALSE(model->assistantWorkspace()->unavailable(AssistantOwner::meeting(kept)));
        EXPECT_FALSE(model->canEditMeetingNotes(id));
    });
    EXPECT_FALSE(stored(id).has_value());
    EXPECT_TRUE(stored(kept).has_value());
    // A deleted meeting takes no further edit.
    EXPECT_THROW((void)prepare(id, MeetingRenameIntent{id, "Back"}.change()), CoordinatorError);
    // It is not brought back by a refresh.
    refreshHistory();
    EXPECT_FALSE(onMain([&] { return AppModelTestAccess::snapshots(*model).contains(id); }));
    expectSettled();
}

TEST_F(AppModelMeetingEditsTest, ADeleteTheStoreRefusesLeavesTheMeetingAvailable) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    const auto command = prepare(id, PreparedSessionMutation::Delete{});
    // Several refusals are queued so that a repeated attempt meets the same answer and the
    // deletion fails as a whole.
    server().scriptFaults({WorkspaceFault::errorReply("", 503, "unavailable"), WorkspaceFault::errorReply("", 503, "unavailable"),
                           WorkspaceFault::errorReply("", 503, "unavailable"), WorkspaceFault::errorReply("", 503, "unavailable"),
                           WorkspaceFault::errorReply("", 503, "unavailable"), WorkspaceFault::errorReply("", 503, "unavailable")});
    EXPECT_FALSE(execute(command));
    server().clearFaults();
    ASSERT_TRUE(notice().has_value());
    EXPECT_EQ(notice()->rfind("The meeting could not be deleted. ", 0), 0u) << *notice();
    onMain([&] {
        // The meeting still exists in the store, so a failed deletion must not leave it marked
        // unavailable in the model or in the assistant.
        EXPECT_FALSE(model->sessionIsUnavailable(id));
        EXPECT_TRUE(AppModelTestAccess::snapshots(*model).contains(id));
        EXPECT_FALSE(model->assistantWorkspace()->unavailable(AssistantOwner::meeting(id)));
    });
    EXPECT_TRUE(stored(id).has_value());
    expectSettled();
}

TEST_F(AppModelMeetingEditsTest, AtMost256EditsAreListedForReviewAndASettledOneMakesRoom) {
    const SessionID id = SessionID::make();
    const UUID epoch = inspect().cloudEpoch;
    // Edits whose write was accepted and never confirmed, as a lost reply
    // leaves them. A gate holds at most 256 unresolved writes: a second one
    // takes the rest.
    std::vector<std::shared_ptr<ApplicationWorkGate>> gates;
    std::size_t inLastGate = 0;
    // Builds one edit with an unresolved write. With 257 edits the first gate takes numbers 1 to
    // 256; the 257th finds inLastGate at 256, opens a second gate and restarts the counter.
    const auto unconfirmedEdit = [&] {
        if (gates.empty() || inLastGate == 256) {
            gates.push_back(std::make_shared<ApplicationWorkGate>(ApplicationWorkGateLimits(1024, 64, 256, 32)));
            inLastGate = 0;
        }
        ++inLastGate;
        auto command = PreparedSessionMutation::make(id, PreparedSessionMutation::Rename{"Lost"}, gates.back());
        // The order makes the state: the claim yields the receipt, acceptWrite marks the write as
        // sent, and finish ends it with no confirmation in between, so the write issue stays
        // unresolved.
        const auto receipt = command->claim(gates.back());
        receipt->acceptWrite();
        receipt->finish();
        EXPECT_TRUE(command->writeIssue() && command->writeIssue()->isUnresolved());
        return command;
    };
    // All these edits share one meeting and one title, so only the pointer tells them apart.
    const auto listed = [&](const std::shared_ptr<PreparedSessionMutation>& command) {
        const auto list = issues();
        return std::find(list.begin(), list.end(), command) != list.end();
    };

    struct Row {
        std::size_t retained; // edits retained so far, the last one included
        std::size_t listed;
        bool lastListed;
    };
    // The rows sit around the limit of 256. The 257th edit is turned away and does not push out
    // the oldest one, so the list stays at 256 without it.
    const Row rows[] = {{255, 255, true}, {256, 256, true}, {257, 256, false}};
    std::vector<std::shared_ptr<PreparedSessionMutation>> all;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.retained);
        // The rows build on each other: the first adds 255 edits, the next two add one each.
        while (all.size() < row.retained) {
            all.push_back(unconfirmedEdit());
            onMain([&] { AppModelTestAccess::retainSessionMutationIssue(*model, all.back(), epoch); });
        }
        EXPECT_EQ(issues().size(), row.listed);
        EXPECT_EQ(listed(all.back()), row.lastListed);
    }
    // Retained again, a listed edit is not listed twice.
    onMain([&] { AppModelTestAccess::retainSessionMutationIssue(*model, all.front(), epoch); });
    EXPECT_EQ(issues().size(), 256u);
    // One listed edit is confirmed meanwhile: the next retention prunes it first.
    all[1]->resolveWriteIssueByOwner();
    // all.back() is the 257th edit, turned away above. Dropping the settled all[1] leaves 255
    // entries, so this one fits and makes 256 again. If the limit were checked before the pruning,
    // it would be refused a second time.
    onMain([&] { AppModelTestAccess::retainSessionMutationIssue(*model, all.back(), epoch); });
    EXPECT_EQ(issues().size(), 256u);
    EXPECT_FALSE(listed(all[1]));
    EXPECT_TRUE(listed(all.back()));
    // The edit goes to the end of the list, not into the place that all[1] left.
    EXPECT_EQ(issues().back(), all.back()) << "listed in the order they failed";
}

} // namespace meetingedits
} // namespace nimbra::appmodeltest
