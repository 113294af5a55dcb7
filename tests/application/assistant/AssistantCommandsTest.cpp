/*
 * Tests how assistant commands are prepared against a work gate, claimed, revoked and finished,
 * and how the creation latch wakes its waiters. Preparing a command takes its place in the gate,
 * claiming it yields a root, and finishing that root, directly or through an execution, gives the
 * place back. Many tests therefore end by checking that the gate is empty or holds no reservation.
 * Refusals are compared as outcomes, which outcomeOf() makes from whatever the call throws.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "application/context/AssistantPolicyFixtures.hpp"
#include "application/assistant/AssistantTestSupport.hpp"
#include "application/assistant/AssistantCommands.hpp"
#include "application/assistant/AssistantCreationLatch.hpp"
#include "application/assistant/AssistantStoreOperation.hpp"
#include "foundation/async/MainExecutor.hpp"

namespace nimbra::assistantcommandstest {
namespace {

using namespace assistanttest;
using Command = PreparedAssistantCommand;
using WorkCode = AssistantWorkError::Code;
namespace asio = boost::asio;

// Without an ID the assembly keeps the request ID of the meeting fixture. Tests that put two
// requests into one gate pass a random ID for the second, so that a refusal comes from the lane
// and not from a repeated ID.
AssistantContextAssembly assemblyFor(AssistantAction action, std::optional<RequestID> id = std::nullopt) {
    AssistantContextSnapshot context = policytest::MeetingFixture().context(action);
    // The ID is replaced before the assembly is made, because the assembly carries an encoding of
    // its context and a later change would leave the two out of step.
    if (id) context.requestID = *id;
    return AssistantContextAssembly::make(std::move(context));
}

class AssistantCommandsTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so a test starts with an empty gate.
    std::shared_ptr<ApplicationWorkGate> gate = std::make_shared<ApplicationWorkGate>();
    AssistantModelConfiguration configuration = policytest::configuration();
};

// ---- Submit ---------------------------------------------------------------------

TEST_F(AssistantCommandsTest, OnlyATypedQuestionAcknowledgesItsDraft) {
    // The final argument asks for the draft to be acknowledged. It is true for both commands here,
    // so the different answers come from the action: ask is typed by the user, assist is not.
    const auto ask = Command::prepareSubmit(gate, assemblyFor(AssistantAction::ask), configuration, std::nullopt,
                                            std::nullopt, std::nullopt, true);
    EXPECT_TRUE(ask->acknowledgesEditor());
    EXPECT_EQ(ask->action(), AssistantCommandAction::submit);
    ASSERT_NE(ask->control(), nullptr); // a submit always names its request
    EXPECT_EQ(ask->control()->identity().request, ask->requestIdentity());
    // Same owner, same lane: another gate, or the first would make this one busy.
    const auto assist = Command::prepareSubmit(std::make_shared<ApplicationWorkGate>(), assemblyFor(AssistantAction::assist),
                                               configuration, std::nullopt, std::nullopt, std::nullopt, true);
    EXPECT_FALSE(assist->acknowledgesEditor());
}

// One combination of editor purpose and revision. The two must come together or both be absent,
// and the editor must be an assistant draft.
struct EditorCase {
    std::string name;
    std::optional<ApplicationEditorPurpose> editor;
    bool withRevision;
    Outcome expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the case by name instead of as raw
// bytes.
void PrintTo(const EditorCase& c, std::ostream* os) { *os << c.name; }

class AssistantSubmitEditors : public AssistantCommandsTest, public ::testing::WithParamInterface<EditorCase> {};

TEST_P(AssistantSubmitEditors, PairsEditorAndRevision) {
    const EditorCase& c = GetParam();
    std::optional<ApplicationEditorRegistration> editor;
    // Registered in the gate that prepares the command. The rows that pass a revision use 0, which
    // is the revision of an editor just registered.
    if (c.editor) editor = gate->registerEditor(*c.editor, true);
    const std::optional<std::uint64_t> revision = c.withRevision ? std::optional<std::uint64_t>(0) : std::nullopt;
    const Outcome outcome = outcomeOf([&] {
        (void)Command::prepareSubmit(gate, assemblyFor(AssistantAction::ask), configuration, std::nullopt, editor,
                                     revision, true);
    });
    EXPECT_EQ(outcome, c.expected);
    // A refused submit must leave no reservation behind, or the next request of the same owner
    // would find its lane busy.
    if (outcome != ok) {
        EXPECT_EQ(gate->assistantReservationCountForTesting(), 0);
    }
}

// The two halves of a pair fail with invalidCommand when one is missing. The complete pair with a
// notes editor fails with invalidPurpose instead, so the purpose has a code of its own.
INSTANTIATE_TEST_SUITE_P(
    Table, AssistantSubmitEditors,
    ::testing::Values(EditorCase{"NoEditorNoRevision", std::nullopt, false, ok},
                      EditorCase{"DraftAtItsRevision", ApplicationEditorPurpose::assistantDraft, true, ok},
                      EditorCase{"EditorWithoutRevision", ApplicationEditorPurpose::assistantDraft, false,
                                 work(WorkCode::invalidCommand)},
                      EditorCase{"RevisionWithoutEditor", std::nullopt, true, work(WorkCode::invalidCommand)},
                      EditorCase{"NotesEditor", ApplicationEditorPurpose::meetingNotes, true,
                                 work(WorkCode::invalidPurpose)}),
    [](const auto& info) { return info.param.name; });

// The prepared commands are dropped at once, yet their reservations stay in the gate. That is why
// the second notes generation further down is refused while the ask is not.
TEST_F(AssistantCommandsTest, NotesGenerationRunsInItsOwnLane) {
    (void)Command::prepareSubmit(gate, assemblyFor(AssistantAction::generateNotes), configuration, std::nullopt,
                                 std::nullopt, std::nullopt, false);
    // An ask of the same meeting is in the other lane.
    EXPECT_EQ(outcomeOf([&] {
                  (void)Command::prepareSubmit(gate, assemblyFor(AssistantAction::ask, RequestID{UUID::random()}),
                                               configuration, std::nullopt, std::nullopt, std::nullopt, false);
              }),
              ok);
    // A new gate, because the first now holds a request in both lanes and could not show which one
    // blocks.
    auto third = std::make_shared<ApplicationWorkGate>();
    (void)Command::prepareSubmit(third, assemblyFor(AssistantAction::generateNotes), configuration, std::nullopt,
                                 std::nullopt, std::nullopt, false);
    EXPECT_EQ(outcomeOf([&] {
                  (void)Command::prepareSubmit(third,
                                               assemblyFor(AssistantAction::generateNotes, RequestID{UUID::random()}),
                                               configuration, std::nullopt, std::nullopt, std::nullopt, false);
              }),
              busy());
}

TEST_F(AssistantCommandsTest, AnAssemblyMustCarryItsOwnEncoding) {
    AssistantContextAssembly assembly = assemblyFor(AssistantAction::ask);
    // One space after the first byte changes the stored encoding but not the context it came from.
    // The assembly is then refused, since its bytes must match the encoding of its own context
    // exactly.
    assembly.encodedPayload.insert(assembly.encodedPayload.begin() + 1, ' ');
    EXPECT_EQ(outcomeOf([&] { Command::validateAssembly(assembly, configuration, std::nullopt); }),
              coordinator(AssistantCoordinatorError::Code::invalidInput));
    // Preview goes through the same check as the direct validation, and fails before it reserves
    // anything.
    EXPECT_EQ(outcomeOf([&] { (void)Command::preparePreview(gate, assembly); }),
              coordinator(AssistantCoordinatorError::Code::invalidInput));
    EXPECT_EQ(gate->assistantReservationCountForTesting(), 0);
}

struct ConfigurationCase {
    std::string model;
    std::int64_t tokens;
    double timeout;
    bool valid;
};

// Needs no gate, since validConfiguration() looks at the values alone.
class AssistantConfigurations : public ::testing::TestWithParam<ConfigurationCase> {};

TEST_P(AssistantConfigurations, LimitsAtTheirBoundaries) {
    AssistantModelConfiguration c;
    c.modelIdentifier = GetParam().model;
    c.maximumOutputTokens = GetParam().tokens;
    c.timeoutSeconds = GetParam().timeout;
    EXPECT_EQ(Command::validConfiguration(c), GetParam().valid);
}

// The accepted ranges include their ends: a model name of up to 128 characters that is not blank,
// 1 to 4096 tokens and 1 to 180 seconds. Most rows change one value and keep the others in range,
// so a refusal points at a single rule. White space around a name is allowed as long as something
// else remains.
INSTANTIATE_TEST_SUITE_P(Table, AssistantConfigurations,
                         ::testing::Values(ConfigurationCase{std::string(128, 'm'), 1, 1, true},
                                           ConfigurationCase{std::string(129, 'm'), 1, 1, false},
                                           ConfigurationCase{" \t\n", 100, 30, false},
                                           // Unicode white space and line breaks (no-break space, line
                                           // separator, ideographic space) are blank too.
                                           ConfigurationCase{"\u00A0\u2028\u3000", 100, 30, false},
                                           ConfigurationCase{"\u00A0m\u3000", 100, 30, true},
                                           ConfigurationCase{"m", 4096, 180, true},
                                           ConfigurationCase{"m", 0, 30, false},
                                           ConfigurationCase{"m", 4097, 30, false},
                                           ConfigurationCase{"m", 100, 0.5, false},
                                           ConfigurationCase{"m", 100, 180.5, false},
                                           ConfigurationCase{"m", 100, std::numeric_limits<double>::infinity(), false},
                                           ConfigurationCase{"m", 100, std::numeric_limits<double>::quiet_NaN(), false}));

// ---- Edit, preview, repair -----------------------------------------------------------

TEST_F(AssistantCommandsTest, EditTextLimitAndConversationRecords) {
    const auto record = policytest::recordIn(AssistantRequestState::completed, policytest::MeetingFixture().context());
    // 65'536 is 64 * 1024, the longest text accepted; one more character gives editLimit. All
    // characters are ASCII, so counting bytes or characters gives the same number.
    const auto edit = Command::prepareEdit(gate, record, std::string(65'536, 'x'), std::nullopt, std::nullopt, false);
    EXPECT_EQ(edit->control(), nullptr); // an edit's ownership names no attempt
    EXPECT_EQ(outcomeOf([&] {
                  (void)Command::prepareEdit(gate, record, std::string(65'537, 'x'), std::nullopt, std::nullopt, false);
              }),
              coordinator(AssistantCoordinatorError::Code::editLimit));
    // The overload that takes a request identity instead of a record must keep the same limit.
    EXPECT_EQ(outcomeOf([&] { (void)Command::prepareEdit(gate, meetingRequest(1, 1), std::string(65'537, 'x')); }),
              coordinator(AssistantCoordinatorError::Code::editLimit));
}

// A repair is prepared from the issue of a store write. It needs an issue that names a request,
// belongs to this gate and is still unresolved.
TEST_F(AssistantCommandsTest, ARepairMustMatchTheExactPendingWrite) {
    // A recovery write: an issue without a request record.
    const auto recovery = Command::prepareRecovery(gate, policytest::baseDate, AssistantOwnerKind::meeting);
    // The store operation is built from a command and its claimed root, so the claim has to come
    // first.
    const auto root = recovery->claim(*gate);
    auto op = AssistantStoreOperation::write({AssistantWritePayload::Recovery{policytest::baseDate,
                                                                               AssistantOwnerKind::meeting}},
                                             recovery, root);
    const Outcome mismatch = work(WorkCode::invalidReconciliation);
    EXPECT_EQ(outcomeOf([&] { (void)Command::prepareRepair(gate, op->issue()); }), mismatch);
    auto other = std::make_shared<ApplicationWorkGate>();
    // The issue is refused in a foreign gate as well, with the same code.
    EXPECT_EQ(outcomeOf([&] { (void)Command::prepareRepair(other, op->issue()); }), mismatch);

    const auto record = policytest::recordIn(AssistantRequestState::completed, policytest::MeetingFixture().context());
    const auto save = Command::prepareEdit(gate, record, "notes", std::nullopt, std::nullopt, false);
    const auto saveRoot = save->claim(*gate);
    // The good case: this write carries a request record, so its issue can name what the repair is
    // for.
    auto write = AssistantStoreOperation::write(
        {AssistantWritePayload::Request{record, AssistantStoreWriteMode::checkpoint(1)}}, save, saveRoot);
    write->finish(); // never claimed: notAcknowledged
    const auto repair = Command::prepareRepair(gate, write->issue());
    EXPECT_EQ(repair->action(), AssistantCommandAction::repair);
    EXPECT_EQ(repair->requestIdentity(), record.identity());
    // Once its owner has resolved the issue nothing is pending, and the call that worked just
    // above is now refused.
    write->issue()->resolveByOwner();
    EXPECT_EQ(outcomeOf([&] { (void)Command::prepareRepair(gate, write->issue()); }), mismatch);
}

// ---- Claim, revoke, finish -----------------------------------------------------------

TEST_F(AssistantCommandsTest, ClaimOnceAndRevokeAfterwardsClosesNothing) {
    // A history command is enough here, as the test is about claiming and not about a request.
    const auto command = Command::prepareHistory(gate, policytest::MeetingFixture().owner());
    ApplicationWorkGate other;
    // The failed attempt in the wrong gate does not use up the claim: the next line still gets the
    // root.
    EXPECT_EQ(outcomeOf([&] { (void)command->claim(other); }), work(WorkCode::incompatibleGate));
    const auto root = command->claim(*gate);
    EXPECT_EQ(outcomeOf([&] { (void)command->claim(*gate); }),
              gateError(ApplicationWorkGateError::Code::primaryAlreadyClaimed));
    // Revoking reports that it came too late and leaves the ownership open, because the holder of
    // the root is now the one who ends the work.
    EXPECT_EQ(command->revokeUnclaimed(), PrimaryAdmissionRevocation::alreadyClaimed);
    EXPECT_FALSE(command->ownership()->core()->isClosing());
    gate->finish(root);
}

TEST_F(AssistantCommandsTest, RevokingAnUnclaimedSubmitClosesItsOwnership) {
    const auto submit = Command::prepareSubmit(gate, assemblyFor(AssistantAction::ask), configuration, std::nullopt,
                                               std::nullopt, std::nullopt, false);
    // With no root claimed, nobody else would end this ownership, so the revocation closes and
    // settles it and frees its place in the gate.
    EXPECT_EQ(submit->revokeUnclaimed(), PrimaryAdmissionRevocation::revoked);
    EXPECT_TRUE(submit->ownership()->core()->isClosing());
    EXPECT_TRUE(submit->ownership()->native()->isSettled());
    expectEmptyGate(*gate);
    // The revoked command fails with unavailable rather than primaryAlreadyClaimed, which tells a
    // withdrawn command from one claimed twice.
    EXPECT_EQ(outcomeOf([&] { (void)submit->claim(*gate); }), work(WorkCode::unavailable));
}

TEST_F(AssistantCommandsTest, RevokingAnUnclaimedCancelLeavesTheRequestRunning) {
    const auto submit = Command::prepareSubmit(gate, assemblyFor(AssistantAction::ask), configuration, std::nullopt,
                                               std::nullopt, std::nullopt, false);
    const auto root = submit->claim(*gate);
    // The cancel comes from the control of the running submit and shares its request identity, but
    // it is a separate command with a claim of its own.
    const auto cancel = submit->control()->prepareCancel();
    EXPECT_EQ(cancel->action(), AssistantCommandAction::cancel);
    EXPECT_EQ(cancel->requestIdentity(), submit->requestIdentity());
    EXPECT_EQ(cancel->revokeUnclaimed(), PrimaryAdmissionRevocation::revoked);
    EXPECT_FALSE(submit->ownership()->core()->isClosing());
    EXPECT_FALSE(submit->control()->isRetired());
    // Completion can still begin, so the revoked cancel left no mark on the request in the gate.
    EXPECT_EQ(outcomeOf([&] { gate->beginAssistantCompletion(submit->ownership()->permit()); }), ok);
    gate->finish(root);
}

TEST_F(AssistantCommandsTest, AnExecutionFinishesItsRootOnceAndClosesWhenAsked) {
    const auto command = Command::prepareHistory(gate, policytest::MeetingFixture().owner());
    const auto root = command->claim(*gate);
    // The closing true makes the execution close the command's ownership when it finishes, besides
    // finishing the root.
    AssistantCommandExecution execution({AssistantCommandResult{std::vector<AssistantRequestRecord>{}}, {}, std::nullopt,
                                         std::nullopt, command, root, true});
    execution.finish();
    // The second call must do nothing, since the root has already been given back.
    execution.finish();
    expectEmptyGate(*gate);
}

TEST_F(AssistantCommandsTest, AcknowledgingTheEditorYieldsToNewerTyping) {
    const auto draft = gate->registerEditor(ApplicationEditorPurpose::assistantDraft, true);
    // The command remembers the draft at revision 0, the text that was submitted.
    const auto command = Command::prepareSubmit(gate, assemblyFor(AssistantAction::ask), configuration, std::nullopt,
                                                draft, 0, true);
    const auto root = command->claim(*gate);
    (void)gate->setEditorDirty(draft, true, 0); // the user typed again: revision 1
    AssistantCommandExecution moved({AssistantCommandResult{AssistantCommandResult::Cancelled{}}, {}, std::nullopt,
                                     std::nullopt, command, root, false});
    // The draft has moved from revision 0 to 1, so acknowledging does nothing and the newer text
    // stays marked as unsaved.
    EXPECT_EQ(moved.acknowledgeEditor(), std::nullopt);
    // Given the current revision 1, this marks the draft dirty again and returns the new revision,
    // 2.
    EXPECT_EQ(moved.preserveEditorDirty(1), std::optional<std::uint64_t>(2));

    // A failed command rethrows its failure and leaves the editor alone.
    AssistantCommandExecution failed({std::make_exception_ptr(AssistantCoordinatorError::busy()), {}, std::nullopt,
                                      std::nullopt, command, root, true});
    // The stored failure comes out before the editor is touched.
    EXPECT_EQ(outcomeOf([&] { (void)failed.acknowledgeEditor(); }), busy());
    // Both executions share one command and root. Finishing this one, which also closes the
    // ownership, is enough to empty the gate.
    failed.finish();
    expectEmptyGate(*gate);
}

// ---- Creation latch ------------------------------------------------------------------

AssistantCreationOutcome outcomeWith(std::string projectionError) {
    // The error is the same each time; the projection text is what tells one outcome from another.
    return {std::make_exception_ptr(AssistantCoordinatorError::busy()), std::nullopt, std::move(projectionError)};
}

TEST(AssistantCreationLatchTest, EveryWaiterIsResumedOnceWithTheFirstOutcome) {
    ManualMainExecutor main;
    AssistantCreationLatch latch;
    // Sized up front, because the coroutines write to their own slot through a reference. An empty
    // slot means that its waiter has not resumed.
    std::vector<std::optional<std::string>> seen(3);
    for (std::size_t i = 0; i < 2; ++i) {
        // The lambda is handed over uncalled, so co_spawn keeps it and its captures alive as long
        // as the coroutine runs.
        asio::co_spawn(
            main.executor(),
            [&, i]() -> asio::awaitable<void> { seen[i] = (co_await latch.wait()).projectionError; },
            asio::detached);
    }
    // Lets both coroutines run up to their wait, so that the latch holds two parked waiters before
    // it is completed.
    main.runUntilIdle();
    EXPECT_EQ(latch.parkedWaiterCount(), 2u);
    // Both completions come before the executor runs again, so the waiters resume after the second
    // one and must still see the first outcome.
    latch.complete(outcomeWith("first"));
    latch.complete(outcomeWith("second")); // ignored
    main.runUntilIdle();
    EXPECT_EQ(seen[0], std::optional<std::string>("first"));
    EXPECT_EQ(seen[1], std::optional<std::string>("first")); // the earlier waiter is not lost
    // A wait after completion returns the stored outcome at once.
    asio::co_spawn(
        main.executor(), [&]() -> asio::awaitable<void> { seen[2] = (co_await latch.wait()).projectionError; },
        asio::detached);
    // The latch was completed long before, so this waiter needs no further call to complete() to
    // get its answer.
    main.runUntilIdle();
    EXPECT_EQ(seen[2], std::optional<std::string>("first"));
}

} // namespace
} // namespace nimbra::assistantcommandstest
