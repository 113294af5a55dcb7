/*
 * Checks the operations through which a store reads or writes meeting notes, and how the gate's
 * record of a write settles afterwards. An operation is opened under a root lease and claimed once
 * by the store with the matching gate and kind, which yields a receipt. For a checkpoint the store
 * calls acknowledge() and then finish() on that receipt; finishing without acknowledging leaves
 * the write's outcome unknown. Direct writes follow the same path but start from a checkpoint and
 * a gate, without a prepared save.
 */
#include "application/session/MeetingNotesStoreOperation.hpp"

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "application/workgate/ApplicationWorkGateError.hpp"
#include "application/workspace/CloudWorkspaceError.hpp"

namespace nimbra::meetingnotesstoreoperationtest {
namespace {

using NotesCode = MeetingNotesWorkError::Code;
using GateCode = ApplicationWorkGateError::Code;

const SessionID meeting{UUID::random()};

// Only the first 12 characters of the description enter the string, so notes() has to cut at the
// same length. Gate errors are compared by number instead.
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const MeetingNotesWorkError& error) {
        return "notes:" + std::string(MeetingNotesWorkError::descriptionOf(error.code())).substr(0, 12);
    } catch (const ApplicationWorkGateError& error) {
        return "gate:" + std::to_string(static_cast<int>(error.code()));
    }
    return "success";
}
std::string notes(NotesCode code) { return "notes:" + std::string(MeetingNotesWorkError::descriptionOf(code)).substr(0, 12); }

// The record's notesRevision and the note's own revision are set from the same argument because a
// checkpoint in which they differ is refused. With the default revision 1 and the text "Agenda"
// the result fits the command in Save.
SessionCheckpoint notesCheckpoint(const std::string& text, std::uint64_t revision = 1) {
    SessionCheckpoint checkpoint;
    checkpoint.session = SessionRecord(meeting, "Sync", Date{700000000}, CaptureConfiguration{}, std::nullopt);
    checkpoint.session.notesRevision = revision;
    checkpoint.note = NoteRevision{UUID::random(), meeting, revision, text, Date{700000100}};
    return checkpoint;
}

// One admitted notes save with its accepted write, as the save executor holds it.
struct Save {
    // Members initialise in declaration order and each one uses those above it: the gate admits
    // the command, the command is claimed as root, the root accepts the write and the issue refers
    // to that write. Reordering them would use members not yet built.
    std::shared_ptr<ApplicationWorkGate> gate = std::make_shared<ApplicationWorkGate>();
    std::shared_ptr<PreparedMeetingNotesSave> command =
        PreparedMeetingNotesSave::prepare(gate, meeting, "Agenda", std::nullopt, std::nullopt, std::nullopt, true, {});
    ApplicationWorkLease root =
        gate->claimPrimary(command->admission(), ApplicationActivity::storageMutation, command->identity());
    AcceptedWrite write = gate->acceptWrite(root);
    std::shared_ptr<MeetingNotesWriteIssue> issue =
        std::make_shared<MeetingNotesWriteIssue>(meeting, "Agenda", 1, gate, write);

    // Gives no value once the gate no longer lists the write as unresolved, which is how the tests
    // recognise a settled write.
    std::optional<AcceptedWriteState> writeState() const {
        for (const auto& entry : gate->snapshot().unresolvedWrites) {
            if (entry.id == write.id()) return entry.state;
        }
        return std::nullopt;
    }
};

TEST(MeetingNotesStoreOperationTest, ClaimsRefuseAnotherGateTheOtherKindAndASecondClaim) {
    Save save;
    auto read = MeetingNotesStoreOperation::read(save.command, save.root);
    EXPECT_EQ(read->reconciliationText(), std::optional<std::string>("Agenda"));
    auto otherGate = std::make_shared<ApplicationWorkGate>();
    // Refused claims do not use up the operation: after the wrong gate and the wrong kind, the
    // correct claim below still succeeds. Only that success makes a further claim fail.
    EXPECT_EQ(failureOf([&] { (void)read->claimRead(otherGate); }), notes(NotesCode::incompatibleGate));
    EXPECT_EQ(failureOf([&] { (void)read->claimCheckpoint(save.gate); }), notes(NotesCode::invalidPurpose));
    auto receipt = read->claimRead(save.gate);
    EXPECT_EQ(receipt->sessionID(), meeting);
    EXPECT_EQ(failureOf([&] { (void)read->claimRead(save.gate); }), notes(NotesCode::operationAlreadyClaimed));
    receipt->finish();
    // Finishing a receipt a second time must be harmless.
    receipt->finish();

    auto checkpoint = MeetingNotesStoreOperation::checkpoint(save.command, save.root, save.issue,
                                                             notesCheckpoint("Agenda"), false);
    // A read offers the command's text for comparison with what is stored; a checkpoint has none
    // to offer.
    EXPECT_FALSE(checkpoint->reconciliationText().has_value());
    EXPECT_EQ(failureOf([&] { (void)checkpoint->claimRead(save.gate); }), notes(NotesCode::invalidPurpose));
    // Once the operation's lease is gone it cannot be claimed.
    checkpoint->finishLease();
    EXPECT_EQ(failureOf([&] { (void)checkpoint->claimCheckpoint(save.gate); }),
              "gate:" + std::to_string(static_cast<int>(GateCode::invalidLease)));
    // The read operation's own lease is returned after its receipt has finished and before the
    // root it was opened under.
    read->finishLease();
    save.gate->finish(save.root);
}

TEST(MeetingNotesStoreOperationTest, ACheckpointMustBeExactlyTheCommandsNote) {
    // change edits one part of a checkpoint that would otherwise be accepted, so a refusal can be
    // traced to that part. directPrimary tells whether the write stands alone or belongs to a
    // prepared save.
    struct Row {
        const char* name;
        std::function<void(SessionCheckpoint&)> change;
        bool directPrimary;
        bool accepted;
    };
    const std::vector<Row> rows{
        {"the note as prepared", [](SessionCheckpoint&) {}, false, true},
        {"one character off", [](SessionCheckpoint& c) { c.note->text = "Agendas"; }, false, false},
        {"a note revision not the record's", [](SessionCheckpoint& c) { c.note->revision = 2; }, false, false},
        {"no note", [](SessionCheckpoint& c) { c.note.reset(); }, false, false},
        {"a segment with a prepared save",
         [](SessionCheckpoint& c) { c.segments.push_back(TranscriptSegment{}); }, false, false},
        {"a gap with a direct write", [](SessionCheckpoint& c) { c.gaps.push_back(CoverageGap{}); }, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs a new Save, so no lease or write state carries over from the row before.
        Save save;
        SessionCheckpoint value = notesCheckpoint("Agenda");
        // For example, the third row sets the note to revision 2 while the record still says 1,
        // and the checkpoint is refused although its text is right.
        row.change(value);
        const std::string outcome = failureOf(
            [&] { (void)MeetingNotesStoreOperation::checkpoint(save.command, save.root, save.issue, value,
                                                               row.directPrimary); });
        EXPECT_EQ(outcome, row.accepted ? "success" : notes(NotesCode::invalidCheckpoint));
    }
}

TEST(MeetingNotesStoreOperationTest, AReceiptFinishedUnacknowledgedLeavesTheWriteOutcomeUnknown) {
    Save unconfirmed;
    auto operation = MeetingNotesStoreOperation::checkpoint(unconfirmed.command, unconfirmed.root, unconfirmed.issue,
                                                            notesCheckpoint("Agenda"), false);
    auto receipt = operation->claimCheckpoint(unconfirmed.gate);
    // Finishing without acknowledge() means the store gave no answer, so the write may or may not
    // have been applied. The finished receipt cannot be acknowledged later, because its lease is
    // gone.
    receipt->finish();
    EXPECT_EQ(unconfirmed.writeState(), AcceptedWriteState::outcomeUnknown);
    EXPECT_EQ(failureOf([&] { (void)receipt->acknowledge(); }),
              "gate:" + std::to_string(static_cast<int>(GateCode::invalidLease)));

    Save confirmed;
    auto saved = MeetingNotesStoreOperation::checkpoint(confirmed.command, confirmed.root, confirmed.issue,
                                                        notesCheckpoint("Agenda"), false);
    auto confirming = saved->claimCheckpoint(confirmed.gate);
    const MeetingNotesProjection projection = confirming->acknowledge();
    EXPECT_EQ(confirming->acknowledge(), projection) << "twice gives the same projection";
    EXPECT_EQ(projection.text, "Agenda");
    EXPECT_EQ(projection.revision, 1u);
    EXPECT_EQ(projection.disposition, MeetingNotesSaveDisposition::saved);
    // With the acknowledgement given first, finish() leaves the write settled and the gate stops
    // listing it.
    confirming->finish();
    EXPECT_FALSE(confirmed.writeState().has_value()) << "resolved";
}

TEST(MeetingNotesStoreOperationTest, DirectWritesSettleByWhatTheStoreDid) {
    auto gate = std::make_shared<ApplicationWorkGate>();
    // The store never confirmed: acknowledged() refuses, failed() settles.
    auto unconfirmed = DirectMeetingNotesWrite::begin(notesCheckpoint("Draft"), gate);
    // The refusal does not close the write, so failed() can still settle it next.
    EXPECT_EQ(failureOf([&] { unconfirmed->acknowledged(); }), notes(NotesCode::receiverNotAcknowledged));
    MeetingNotesWriteFailure failure =
        unconfirmed->failed(std::make_exception_ptr(CloudWorkspaceError(CloudWorkspaceError::Code::unavailable)));
    EXPECT_EQ(failure.issue(), unconfirmed->issue());
    // The size is asserted before front() is called, which is undefined on an empty list.
    ASSERT_EQ(gate->snapshot().unresolvedWrites.size(), 1u);
    EXPECT_EQ(gate->snapshot().unresolvedWrites.front().state, AcceptedWriteState::outcomeUnknown);
    // Resolving the issue clears the unknown write from the shared gate; otherwise the later check
    // for no unresolved writes would fail.
    unconfirmed->issue()->resolveByOwner();

    // The store confirmed: every lease returns and nothing stays open.
    auto confirmed = DirectMeetingNotesWrite::begin(notesCheckpoint("Draft"), gate);
    // The order matters: the store claims, acknowledges and finishes its receipt first, and only
    // then does acknowledged() accept the write as done.
    auto receipt = confirmed->operation()->claimCheckpoint(gate);
    (void)receipt->acknowledge();
    receipt->finish();
    confirmed->acknowledged();
    EXPECT_TRUE(gate->snapshot().unresolvedWrites.empty());
    EXPECT_TRUE(gate->snapshot().activeLeaseIDs.empty());

    // Notes over the size limit are refused before anything is admitted.
    EXPECT_EQ(failureOf([&] { (void)DirectMeetingNotesWrite::begin(notesCheckpoint(std::string(200'001, 'a')), gate); }),
              notes(NotesCode::invalidCommand));
    // Still empty after the refusal, one byte above the limit of 200,000, so begin() left no lease
    // behind.
    EXPECT_TRUE(gate->snapshot().activeLeaseIDs.empty());
}

} // namespace
} // namespace nimbra::meetingnotesstoreoperationtest
