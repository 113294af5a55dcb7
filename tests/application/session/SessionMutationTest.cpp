/*
 * Drives prepared edits of a meeting (rename, correction, delete) through the work gate and checks
 * that a store write is let through only when its checkpoint matches the admitted edit. A command
 * is made against a gate and claimed once for a receipt. The receipt then claims the read, freezes
 * the baseline, accepts the write, claims the store, acknowledges and finishes. Errors are turned
 * into strings so that tables and direct checks can compare them. A write accepted but not
 * acknowledged by the time of finish() lives on as an issue, shared between the command and the
 * gate's snapshot, until a later receipt or the owner settles it.
 */
#include "application/session/SessionMutation.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/workgate/ApplicationWorkGateError.hpp"

namespace nimbra::sessionmutationtest {
namespace {

using GateCode = ApplicationWorkGateError::Code;
using Change = PreparedSessionMutation::Change;

// Random per run but shared by the helpers, because the command, the frozen baseline and the
// checkpoint must name the same meeting and segment to be accepted.
const SessionID meeting{UUID::random()};
const SegmentID segmentID{UUID::random()};
const UUID correctionID = UUID::random();

// Turns the outcome into a comparable string: "success", "gate:" plus the numeric code,
// "invalidCheckpoint", or "repository" for other RepositoryError codes. Exceptions of other types
// pass through and fail the test.
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const ApplicationWorkGateError& error) {
        return "gate:" + std::to_string(static_cast<int>(error.code()));
    } catch (const RepositoryError& error) {
        return error.code() == RepositoryError::Code::invalidCheckpoint ? "invalidCheckpoint" : "repository";
    }
    return "success";
}
std::string gateError(GateCode code) { return "gate:" + std::to_string(static_cast<int>(code)); }

// The segment already has a correction at revision 1, so the next valid one is 2. The transcript
// revision, 4, is a separate count for the whole meeting.
MeetingSnapshot baseline() {
    MeetingSnapshot m;
    CaptureConfiguration configuration;
    configuration.sources = {AudioSourceKind::microphone};
    configuration.localeIdentifier = "en-US";
    configuration.bufferDurationSeconds = 0.1;
    m.session = SessionRecord(meeting, "Standup", Date{100}, configuration, std::nullopt);
    m.session.state = SessionState::completed;
    m.session.transcriptRevision = 4;
    TranscriptSegment segment;
    segment.id = segmentID;
    segment.sessionID = meeting;
    segment.recognizedText = "hello";
    segment.corrections = {TranscriptCorrection{correctionID, "hullo", 1, Date{101}}};
    m.segments = {segment};
    return m;
}

// Moves only the title and the durable checkpoint date. The transcript revision stays at 4 and no
// segments are listed, which is what an admitted rename may write.
SessionCheckpoint renamed(const MeetingSnapshot& base, std::string title) {
    SessionCheckpoint c;
    c.session = base.session;
    c.session.title = std::move(title);
    c.session.lastDurableCheckpoint = Date{200};
    return c;
}

// Raises the transcript revision from 4 to 5 and appends the new correction after the existing
// one, keeping the history. The revision argument numbers the correction, not the transcript, so
// callers can pass a wrong one on purpose.
SessionCheckpoint corrected(const MeetingSnapshot& base, std::string text, std::uint64_t revision) {
    SessionCheckpoint c;
    c.session = base.session;
    c.session.transcriptRevision += 1;
    c.session.lastDurableCheckpoint = Date{200};
    TranscriptSegment segment = base.segments.front();
    segment.corrections.push_back(TranscriptCorrection{UUID::random(), std::move(text), revision, Date{201}});
    c.segments = {segment};
    return c;
}

// The receipt of a claimed command with its baseline frozen and its write accepted.
std::shared_ptr<SessionMutationReceipt> readyToStore(const std::shared_ptr<ApplicationWorkGate>& gate, Change change) {
    // The order matters: a baseline can be frozen once the read is claimed, and the store claim
    // needs both the baseline and the accepted write. The receipt returned here has everything but
    // the store claim.
    auto command = PreparedSessionMutation::make(meeting, std::move(change), gate);
    auto receipt = command->claim(gate);
    receipt->claimRead(gate);
    receipt->freezeBaseline(baseline());
    receipt->acceptWrite();
    return receipt;
}

TEST(SessionMutationTest, StoreClaimAcceptsExactlyTheAdmittedEdit) {
    const MeetingSnapshot base = baseline();
    struct Row {
        std::string name;
        Change change;
        std::optional<SessionCheckpoint> checkpoint;
        std::string expected;
    };
    // Well under the admission limit of 16,384 bytes but over the title length, so it is admitted
    // and then cut to 200.
    const std::string longTitle(250, 'a');
    const std::vector<Row> rows = {
        {"trimmed title", PreparedSessionMutation::Rename{"  Q3 plan \n"}, renamed(base, "Q3 plan"), "success"},
        {"untrimmed title", PreparedSessionMutation::Rename{"  Q3 plan \n"}, renamed(base, "  Q3 plan \n"),
         "invalidCheckpoint"},
        {"blank title", PreparedSessionMutation::Rename{" \n\t"}, renamed(base, "Untitled meeting"), "success"},
        // "Café" typed precomposed, stored decomposed: the same title.
        {"title in another normal form", PreparedSessionMutation::Rename{"Caf\u00e9"}, renamed(base, "Cafe\u0301"),
         "success"},
        {"correction in another normal form", PreparedSessionMutation::Correction{segmentID, "Caf\u00e9"},
         corrected(base, "Cafe\u0301", 2), "success"},
        {"250 characters cut to 200", PreparedSessionMutation::Rename{longTitle},
         renamed(base, std::string(200, 'a')), "success"},
        {"rename changing the state too", PreparedSessionMutation::Rename{"x"},
         [&] {
             // The title is right, but the state changes as well. The claim compares the whole
             // session with the baseline, so an extra change spoils it.
             auto c = renamed(base, "x");
             c.session.state = SessionState::failed;
             return c;
         }(),
         "invalidCheckpoint"},
        {"rename without checkpoint", PreparedSessionMutation::Rename{"x"}, std::nullopt, "invalidCheckpoint"},
        {"correction at the next revision", PreparedSessionMutation::Correction{segmentID, "hello!"},
         corrected(base, "hello!", 2), "success"},
        {"correction skipping a revision", PreparedSessionMutation::Correction{segmentID, "hello!"},
         corrected(base, "hello!", 3), "invalidCheckpoint"},
        {"correction of other text", PreparedSessionMutation::Correction{segmentID, "hello!"},
         corrected(base, "hello?", 2), "invalidCheckpoint"},
        {"correction of an unknown segment", PreparedSessionMutation::Correction{SegmentID(UUID::random()), "x"},
         corrected(base, "x", 2), "invalidCheckpoint"},
        {"delete", PreparedSessionMutation::Delete{}, std::nullopt, "success"},
        {"delete with a checkpoint", PreparedSessionMutation::Delete{}, renamed(base, "Standup"),
         "invalidCheckpoint"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh gate per row keeps the leases and writes of one row out of the next.
        auto gate = std::make_shared<ApplicationWorkGate>();
        auto receipt = readyToStore(gate, row.change);
        EXPECT_EQ(failureOf([&] { receipt->claimStore(row.checkpoint, gate); }), row.expected);
        if (row.expected == "success") {
            // A successful claim uses up the phase: the same checkpoint, valid a moment ago, is
            // now refused.
            EXPECT_EQ(failureOf([&] { receipt->claimStore(row.checkpoint, gate); }), gateError(GateCode::invalidPhase));
        }
        receipt->finish();
    }
}

TEST(SessionMutationTest, AdmissionClaimAndPhaseOrder) {
    auto gate = std::make_shared<ApplicationWorkGate>();
    // Size limit, before anything is admitted.
    EXPECT_EQ(failureOf([&] {
                  (void)PreparedSessionMutation::make(meeting, PreparedSessionMutation::Rename{std::string(16'385, 'a')},
                                                      gate);
              }),
              "invalidCheckpoint");
    // The oversized command was refused before admission, so it leaves nothing in the gate to
    // withdraw.
    EXPECT_TRUE(gate->snapshot().unclaimedPrimaryCommandIDs.empty());
    // The limit applies to the text as given, before it is cut to title length. The command is
    // never claimed, so it is revoked to free its admission.
    EXPECT_NO_THROW((void)PreparedSessionMutation::make(meeting, PreparedSessionMutation::Rename{std::string(16'384, 'a')}, gate)->revokeUnclaimed());

    auto command = PreparedSessionMutation::make(meeting, PreparedSessionMutation::Rename{"x"}, gate);
    // A different gate is refused, and the failed attempt does not consume the command: the claim
    // with the right gate still succeeds.
    EXPECT_EQ(failureOf([&] { (void)command->claim(std::make_shared<ApplicationWorkGate>()); }),
              gateError(GateCode::invalidPrimaryAdmission));
    auto receipt = command->claim(gate);
    EXPECT_EQ(failureOf([&] { (void)command->claim(gate); }), gateError(GateCode::primaryAlreadyClaimed));

    // The store claim needs a baseline, then a correct checkpoint, then an accepted write.
    EXPECT_EQ(failureOf([&] { receipt->claimStore(renamed(baseline(), "x"), gate); }),
              gateError(GateCode::invalidPhase));
    receipt->claimRead(gate);
    EXPECT_EQ(failureOf([&] { receipt->claimRead(gate); }), gateError(GateCode::invalidPhase));
    auto other = baseline();
    other.session.id = SessionID(UUID::random());
    // A baseline of another meeting is rejected without using up the phase, so the correct one can
    // still be frozen next.
    EXPECT_EQ(failureOf([&] { receipt->freezeBaseline(other); }), "invalidCheckpoint");
    receipt->freezeBaseline(baseline());
    EXPECT_EQ(failureOf([&] { receipt->freezeBaseline(baseline()); }), gateError(GateCode::invalidPhase));
    // No write is accepted yet, and the wrong title is still reported as invalidCheckpoint. The
    // checkpoint is therefore checked before the missing write, which the next claim, with the
    // right title, runs into.
    EXPECT_EQ(failureOf([&] { receipt->claimStore(renamed(baseline(), "y"), gate); }), "invalidCheckpoint");
    EXPECT_EQ(failureOf([&] { receipt->claimStore(renamed(baseline(), "x"), gate); }),
              gateError(GateCode::invalidPhase));
    EXPECT_EQ(failureOf([&] { receipt->acknowledge(gate); }), gateError(GateCode::writeUnavailable));
    receipt->acceptWrite();
    receipt->claimStore(renamed(baseline(), "x"), gate);
    receipt->acknowledge(gate);
    receipt->finish();
    // finish() may be repeated. Afterwards the lease is gone, so claimRead() reports invalidLease
    // where it reported invalidPhase before.
    receipt->finish();
    EXPECT_EQ(command->writeIssue(), nullptr) << "an acknowledged write leaves no issue";
    EXPECT_EQ(failureOf([&] { receipt->claimRead(gate); }), gateError(GateCode::invalidLease));
    // With no issue at all this does nothing, unlike an issue already settled, which is refused
    // with writeUnavailable in the next test.
    EXPECT_NO_THROW(command->resolveWriteIssueByOwner());
}

TEST(SessionMutationTest, AnUnacknowledgedWriteBecomesAnIssueUntilConfirmedOrReviewed) {
    auto gate = std::make_shared<ApplicationWorkGate>();
    auto receipt = readyToStore(gate, PreparedSessionMutation::Rename{"x"});
    auto command = receipt->command();
    // The write was accepted but neither claimed by the store nor acknowledged. Acceptance alone
    // is enough for finish() to leave an issue behind.
    receipt->finish();
    auto issue = command->writeIssue();
    ASSERT_NE(issue, nullptr);
    EXPECT_TRUE(issue->isUnresolved());
    const auto writes = gate->snapshot().unresolvedWrites;
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes.front().state, AcceptedWriteState::outcomeUnknown);

    // A later edit of the same meeting confirms it with its own receipt.
    auto later = PreparedSessionMutation::make(meeting, PreparedSessionMutation::Delete{}, gate)->claim(gate);
    // The later receipt is for a delete and has only been claimed; what counts here is that it
    // belongs to the same meeting. Confirming also clears the entry from the gate.
    issue->acknowledge(*later);
    EXPECT_FALSE(issue->isUnresolved());
    EXPECT_TRUE(gate->snapshot().unresolvedWrites.empty());
    EXPECT_EQ(failureOf([&] { command->resolveWriteIssueByOwner(); }), gateError(GateCode::writeUnavailable));
    later->finish();

    // Another meeting's receipt cannot confirm it; the owner can review it.
    auto second = readyToStore(gate, PreparedSessionMutation::Rename{"y"});
    second->finish();
    auto otherMeeting = PreparedSessionMutation::make(SessionID(UUID::random()), PreparedSessionMutation::Delete{},
                                                      gate)->claim(gate);
    // The refusal leaves the issue unresolved, so the owner can still settle it below.
    EXPECT_EQ(failureOf([&] { second->command()->writeIssue()->acknowledge(*otherMeeting); }),
              gateError(GateCode::invalidPhase));
    otherMeeting->finish();
    second->command()->resolveWriteIssueByOwner();
    EXPECT_FALSE(second->command()->writeIssue()->isUnresolved());
}

} // namespace
} // namespace nimbra::sessionmutationtest
