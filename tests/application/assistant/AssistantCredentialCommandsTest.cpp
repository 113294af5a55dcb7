/*
 * Exercises saving, checking and removing the assistant's personal key on a work gate, with fakes
 * in place of the key store and the provider. A command is prepared on the gate, begun as an
 * execution and handed to the store, which claims the operation, works through its receipt and
 * acknowledges. After an acknowledged save, the same execution can ask a provider for readiness.
 * Command, store and provider must share one gate, and an execution has to be finished before that
 * gate counts as empty. Coroutines advance when a test pumps the manual executor, so waiting
 * states can be inspected.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "application/context/AssistantPolicyFixtures.hpp"
#include "application/assistant/AssistantTestSupport.hpp"
#include "application/assistant/AssistantCredentialCommands.hpp"
#include "application/assistant/AssistantPorts.hpp"
#include "application/assistant/AssistantProviderOperation.hpp"
#include "foundation/async/MainExecutor.hpp"
#include "foundation/log/Log.hpp"

namespace nimbra::assistantcredentialcommandstest {
namespace {

// Checked at compile time: a conversion that let log::Field take the key would stop this file from
// building.
static_assert(!std::is_constructible_v<log::Field, std::string_view, const AssistantPersonalKey&>,
              "a personal key must never become a log field");

using namespace assistanttest;
using Credential = PreparedAssistantCredentialCommand;
using WorkCode = AssistantWorkError::Code;
namespace asio = boost::asio;

// Sixteen is the lower bound of the accepted length; the table of key forms refuses 15.
const std::string validKey = "sk-" + std::string(13, 'a'); // 16 bytes

// Runs one awaitable to its end on a manual main executor.
template <class T>
struct Ran {
    // Stays empty when the awaitable threw. The outcome then holds the translated exception, and
    // otherwise keeps ok.
    std::optional<T> value;
    Outcome outcome = ok;
};

// Suits awaitables that finish without outside help. The spawned coroutine refers to this
// function's locals, so one that would still be waiting when the executor goes idle must be
// spawned by the test itself, as the removal test does.
template <class T>
Ran<T> run(ManualMainExecutor& main, asio::awaitable<T> awaitable) {
    Ran<T> ran;
    bool done = false;
    asio::co_spawn(
        main.executor(),
        [&]() -> asio::awaitable<void> {
            try {
                ran.value = co_await std::move(awaitable);
            } catch (...) {
                // With asio::detached nobody receives an exception from the coroutine, so it is
                // turned into an outcome that the test can compare.
                ran.outcome = outcomeOfException(std::current_exception());
            }
            done = true;
        },
        asio::detached);
    main.runUntilIdle();
    EXPECT_TRUE(done);
    return ran;
}

// A key store that claims, reads the key, acknowledges and finishes as the
// real one does, or misbehaves as told.
class FakeKeyStore final : public ScopedAssistantCredentialManaging {
public:
    // The first mode plays the whole protocol. The second does the same work, including storing
    // the key, but leaves out the acknowledgement. The third returns a fitting reply without
    // claiming the operation.
    enum class Mode { acknowledge, claimWithoutAcknowledging, neverClaim };

    FakeKeyStore(std::shared_ptr<ApplicationWorkGate> gate, Mode mode) : gate_(std::move(gate)), mode_(mode) {}

    std::shared_ptr<ApplicationWorkGate> workGate() const override { return gate_; }

    // The order is claim, validate, act on the key, validate access, acknowledge, finish. The
    // reply goes both to acknowledge() and to the caller, but the returned value alone does not
    // count: without the acknowledgement, execute() fails with receiverNotAcknowledged.
    asio::awaitable<AssistantCredentialReply> executeAssistantCredential(
        std::shared_ptr<AssistantCredentialOperation> operation, CancellationToken cancellation) override {
        const AssistantCredentialReply reply = replyFor(operation->action());
        if (mode_ == Mode::neverClaim) co_return reply;
        auto receipt = operation->claim(*gate_);
        try {
            receipt->validate();
            // Makes a copy, because the text has to outlive the receipt for the test to look at
            // it.
            if (operation->action() == AssistantCredentialAction::save) stored = std::string(receipt->keyForSave().reveal());
            if (operation->action() == AssistantCredentialAction::remove) {
                // Suspends while an earlier reservation still uses the key. The wait comes before
                // the acknowledgement, so a removal is not reported while such a user remains.
                co_await receipt->awaitKeyRemovalReady(cancellation);
                receipt->validateKeyRemovalReady();
            }
            receipt->validateCredentialAccess();
            if (mode_ == Mode::acknowledge) (void)receipt->acknowledge(reply);
        } catch (...) {
            // Closes the claim on the failing path too, then passes the exception on so that the
            // caller sees the real cause.
            receipt->finish();
            throw;
        }
        receipt->finish();
        co_return reply;
    }

    std::optional<std::string> stored;

private:
    static AssistantCredentialReply replyFor(AssistantCredentialAction action) {
        switch (action) {
        case AssistantCredentialAction::save: return AssistantCredentialReply::saved();
        case AssistantCredentialAction::remove: return AssistantCredentialReply::removed();
        case AssistantCredentialAction::check: return AssistantCredentialReply::status(AssistantCredentialStatus::available);
        }
        // Gives the function a return value for an action outside the three cases.
        return AssistantCredentialReply::saved();
    }

    std::shared_ptr<ApplicationWorkGate> gate_;
    Mode mode_;
};

// A provider that claims readiness operations and reads the key through its
// credential receiver, as the real connection does.
class FakeProvider final : public ScopedAssistantProvider {
public:
    explicit FakeProvider(std::shared_ptr<ApplicationWorkGate> gate, bool answerCancelled = false)
        : gate_(std::move(gate)), answerCancelled_(answerCancelled) {}

    std::shared_ptr<ApplicationWorkGate> workGate() const override { return gate_; }

    // Claims the operation, then forks a reader for the credential role from the claimed work and
    // validates its access. A failure there becomes credentialUnavailable in the reply, while a
    // refused claim escapes as an exception, since it lies outside the try block. The cancellation
    // token is ignored.
    asio::awaitable<AssistantProviderReply> executeAssistantProvider(std::shared_ptr<AssistantProviderOperation> operation,
                                                                     CancellationToken) override {
        auto receipt = operation->claimReadiness(*gate_);
        std::optional<Outcome> failed;
        try {
            auto reader = receipt->work()->fork(AssistantProviderWorkRole::credentialReceiver);
            reader->validateCredentialAccess(*gate_);
            reader->finish();
        } catch (...) {
            failed = outcomeOfException(std::current_exception());
        }
        receipt->finish();
        ++calls;
        // The claim is already finished and the call counted, so this run differs from a good one
        // in the kind of its reply alone.
        if (answerCancelled_) co_return AssistantProviderReply{AssistantProviderReply::Cancelled{}};
        co_return AssistantProviderReply{failed ? AssistantProviderReadiness::credentialUnavailable
                                                : AssistantProviderReadiness::ready};
    }

    // Does not add to calls, so a count of 1 shows that a check came through
    // executeAssistantProvider.
    asio::awaitable<AssistantProviderReadiness> readiness(AssistantModelConfiguration, CancellationToken) override {
        co_return AssistantProviderReadiness::ready;
    }
    // Without co_await or co_return this is an ordinary function: it throws at the call, not when
    // its result is awaited.
    asio::awaitable<AssistantProviderEventStream> stream(AssistantContextSnapshot, AssistantModelConfiguration,
                                                         CancellationToken) override {
        throw AssistantProviderFailure(AssistantFailureCode::network);
    }
    asio::awaitable<void> cancel(AssistantRequestIdentity) override { co_return; }

    int calls = 0;

private:
    std::shared_ptr<ApplicationWorkGate> gate_;
    bool answerCancelled_;
};

class AssistantCredentialTest : public ::testing::Test {
protected:
    ManualMainExecutor main;
    // GoogleTest builds the fixture anew for each test, so reservations and unresolved writes do
    // not carry over.
    std::shared_ptr<ApplicationWorkGate> gate = std::make_shared<ApplicationWorkGate>();
    AssistantModelConfiguration configuration = policytest::configuration();

    // Prepares a save without an editor; the two nullopt arguments are the editor and its
    // revision. The reservation is made here already, not when an execution begins.
    Credential::Pointer save(std::string key = validKey) {
        return Credential::prepareSave(gate, AssistantPersonalKey(std::move(key)), configuration, std::nullopt,
                                       std::nullopt);
    }
    // Gives nullopt once an issue is resolved, because the snapshot lists unresolved writes. It
    // cannot tell a resolved issue from one that was never recorded.
    std::optional<AcceptedWriteState> stateOf(const AssistantCredentialWriteIssue& issue) const {
        for (const auto& row : gate->snapshot().unresolvedWrites) {
            if (row.id == issue.id()) return row.state;
        }
        return std::nullopt;
    }
};

// ---- The form of a personal key -------------------------------------------------------

struct KeyCase {
    // Becomes part of the test's name, so it must be unique and keep to characters GoogleTest
    // allows there.
    std::string name;
    std::string key;
    bool valid;
};
// GoogleTest calls this to print a parameter. Printing the name alone keeps line breaks and odd
// bytes of the keys out of the output.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class AssistantPersonalKeyForm : public AssistantCredentialTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(AssistantPersonalKeyForm, IsCheckedBeforeAnythingIsReserved) {
    const Outcome outcome = outcomeOf([&] { (void)save(GetParam().key); });
    EXPECT_EQ(outcome, GetParam().valid ? ok : authentication());
    // A refused key must leave no reservation behind, which shows that the form is checked first.
    // For a valid key the returned pointer is already gone here, yet the count is 1: dropping it
    // does not release the reservation.
    EXPECT_EQ(gate->assistantReservationCountForTesting(), GetParam().valid ? 1 : 0);
}

// The prefix has 3 bytes, so 13 and 509 further ones give the bounds 16 and 512, while 12 and 510
// give 15 and 513 and are refused. Apart from the empty key, each refused row breaks a single
// rule: the key with a dot, for example, has 18 bytes and the right prefix, so the dot alone
// decides.
INSTANTIATE_TEST_SUITE_P(
    Table, AssistantPersonalKeyForm,
    ::testing::Values(KeyCase{"Shortest", "sk-" + std::string(13, 'a'), true},
                      KeyCase{"Longest", "sk-" + std::string(509, 'Z'), true},
                      KeyCase{"LettersDigitsDashUnderscore", "sk-proj-AZaz09_-xyz", true},
                      KeyCase{"TooShort", "sk-" + std::string(12, 'a'), false},
                      KeyCase{"TooLong", "sk-" + std::string(510, 'a'), false},
                      KeyCase{"NoPrefix", std::string(20, 'a'), false},
                      KeyCase{"UpperCasePrefix", "SK-" + std::string(20, 'a'), false},
                      KeyCase{"Empty", "", false},
                      KeyCase{"TrailingSpace", validKey + " ", false},
                      KeyCase{"TrailingLineBreak", validKey + "\n", false},
                      KeyCase{"Dot", validKey + ".x", false},
                      KeyCase{"NonAscii", validKey + "\xC3\xA9", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(AssistantCredentialTest, TheKeyNeverShowsInAnErrorText) {
    // At 17 bytes the length is fine, so the trailing space is what makes the form wrong.
    const std::string secret = "sk-" + std::string(13, 'q') + " "; // wrong form
    try {
        (void)save(secret);
        FAIL() << "accepted a key of the wrong form";
    } catch (const AssistantProviderFailure& e) {
        // Looks for a run of four letters rather than the whole key, so that a shortened or partly
        // quoted key is caught as well.
        EXPECT_EQ(e.description().find("qqqq"), std::string::npos);
        EXPECT_EQ(std::string(e.what()).find("qqqq"), std::string::npos);
    }
}

TEST(AssistantPersonalKeyTest, WipesWhatItWasGivenAndWhatItHeld) {
    std::string text = validKey;
    AssistantPersonalKey key(std::move(text));
    EXPECT_TRUE(text.empty()); // NOLINT: the moved-from text is wiped, not merely moved
    EXPECT_EQ(key.reveal(), validKey);
    // Moving must empty the source, so that the secret does not stay behind in a second object.
    AssistantPersonalKey moved(std::move(key));
    EXPECT_TRUE(key.empty()); // NOLINT
    EXPECT_EQ(moved, AssistantPersonalKey(std::string(validKey)));
    moved.wipe();
    EXPECT_TRUE(moved.empty());
}

// ---- Preparation ----------------------------------------------------------------------

TEST_F(AssistantCredentialTest, PreparationChecksInOrderAndReservesLast) {
    // A limit of zero output tokens makes the configuration invalid while the rest of it stays
    // usable.
    AssistantModelConfiguration bad = configuration;
    bad.maximumOutputTokens = 0;
    EXPECT_EQ(outcomeOf([&] {
                  (void)Credential::prepareSave(gate, AssistantPersonalKey(std::string("bad")), bad, std::nullopt,
                                                std::nullopt);
              }),
              authentication()); // the key's form comes first
    EXPECT_EQ(outcomeOf([&] {
                  (void)Credential::prepareSave(gate, AssistantPersonalKey(std::string(validKey)), bad, std::nullopt,
                                                std::nullopt);
              }),
              work(WorkCode::invalidCommand));
    // Revision 0 is right for a new editor, so the purpose alone is wrong here: a notes editor
    // cannot stand behind a key.
    const auto notes = gate->registerEditor(ApplicationEditorPurpose::meetingNotes, true);
    EXPECT_EQ(outcomeOf([&] {
                  (void)Credential::prepareSave(gate, AssistantPersonalKey(std::string(validKey)), configuration, notes,
                                                0);
              }),
              work(WorkCode::invalidPurpose));
    const auto draft = gate->registerEditor(ApplicationEditorPurpose::credentialDraft, true);
    // The purpose now fits, but an editor given without its revision is refused.
    EXPECT_EQ(outcomeOf([&] {
                  (void)Credential::prepareSave(gate, AssistantPersonalKey(std::string(validKey)), configuration, draft,
                                                std::nullopt);
              }),
              work(WorkCode::invalidCommand));
    // A newly registered editor stands at revision 0, so 7 does not match and the gate reports the
    // conflict.
    EXPECT_EQ(outcomeOf([&] {
                  (void)Credential::prepareSave(gate, AssistantPersonalKey(std::string(validKey)), configuration, draft,
                                                7);
              }),
              gateError(ApplicationWorkGateError::Code::editorRevisionConflict));
    // None of the five refusals above may have left a reservation, which is why reserving has to
    // come last.
    EXPECT_EQ(gate->assistantReservationCountForTesting(), 0);

    // A prepared removal is enough to turn away new users of the key, even before its execution
    // begins.
    const auto removal = Credential::prepareRemove(gate, configuration);
    EXPECT_EQ(outcomeOf([&] { (void)Credential::prepareCheck(gate, configuration); }), work(WorkCode::retiring));
    // This removal never began, so there is no execution to finish; revoking it gives the
    // reservation back.
    EXPECT_EQ(removal->revokeUnclaimed(), PrimaryAdmissionRevocation::revoked);
    expectEmptyGate(*gate);
}

// ---- Save, then readiness -------------------------------------------------------------

TEST_F(AssistantCredentialTest, ReadinessIsCheckedAfterAnAcknowledgedSave) {
    auto store = std::make_shared<FakeKeyStore>(gate, FakeKeyStore::Mode::acknowledge);
    auto provider = std::make_shared<FakeProvider>(gate);
    auto execution = AssistantCredentialExecution::begin(save(), *gate);

    // Not before the store acknowledged the key.
    EXPECT_EQ(run(main, execution->readiness(provider, {})).outcome, work(WorkCode::receiverNotAcknowledged));
    const auto reply = run(main, execution->execute(store, {}));
    EXPECT_EQ(reply.outcome, ok);
    EXPECT_EQ(reply.value, AssistantCredentialReply::saved());
    EXPECT_EQ(store->stored, validKey);
    // Stops the test on null, because the next check dereferences the issue.
    ASSERT_NE(execution->issue(), nullptr);
    EXPECT_FALSE(execution->issue()->isUnresolved()); // acknowledged: resolved

    const auto readiness = run(main, execution->readiness(provider, {}));
    EXPECT_EQ(readiness.value, AssistantProviderReadiness::ready);
    // The attempt made before the save was refused without reaching the provider, so there is one
    // call and not two.
    EXPECT_EQ(provider->calls, 1);
    // A provider of another gate is refused before anything else.
    auto foreign = std::make_shared<FakeProvider>(std::make_shared<ApplicationWorkGate>());
    EXPECT_EQ(run(main, execution->readiness(foreign, {})).outcome, work(WorkCode::incompatibleGate));
    // An execution runs its command once. A second run is refused although the first one
    // succeeded.
    EXPECT_EQ(run(main, execution->execute(store, {})).outcome, work(WorkCode::alreadyClaimed));

    execution->finish();
    // Finishing twice is allowed and changes nothing.
    execution->finish();
    // The same provider was accepted before; what is missing now is the lease, which ended with
    // finish().
    EXPECT_EQ(run(main, execution->readiness(provider, {})).outcome,
              gateError(ApplicationWorkGateError::Code::invalidLease));
    expectEmptyGate(*gate);
}

TEST_F(AssistantCredentialTest, AReadinessReplyOfAnotherKindIsRefused) {
    auto store = std::make_shared<FakeKeyStore>(gate, FakeKeyStore::Mode::acknowledge);
    auto execution = AssistantCredentialExecution::begin(save(), *gate);
    (void)run(main, execution->execute(store, {}));
    auto provider = std::make_shared<FakeProvider>(gate, true);
    // The provider claimed and finished properly, but a cancelled reply is not a readiness value,
    // so the execution refuses it.
    EXPECT_EQ(run(main, execution->readiness(provider, {})).outcome, work(WorkCode::invalidPurpose));
    execution->finish();
    expectEmptyGate(*gate);
}

TEST_F(AssistantCredentialTest, AnUnacknowledgedSaveStaysUntilDismissed) {
    auto claimedOnly = std::make_shared<FakeKeyStore>(gate, FakeKeyStore::Mode::claimWithoutAcknowledging);
    auto execution = AssistantCredentialExecution::begin(save(), *gate);
    EXPECT_EQ(run(main, execution->execute(claimedOnly, {})).outcome, work(WorkCode::receiverNotAcknowledged));
    execution->finish();
    const auto issue = execution->issue();
    ASSERT_NE(issue, nullptr);
    // The store claimed the operation and may have written the key, so neither success nor failure
    // can be assumed. The write stays listed on the gate after finish() until its owner resolves
    // it.
    EXPECT_EQ(stateOf(*issue), AcceptedWriteState::outcomeUnknown);
    issue->resolveByOwner();
    EXPECT_FALSE(issue->isUnresolved());
    expectEmptyGate(*gate);

    auto neverClaims = std::make_shared<FakeKeyStore>(gate, FakeKeyStore::Mode::neverClaim);
    auto second = AssistantCredentialExecution::begin(save(), *gate);
    EXPECT_EQ(run(main, second->execute(neverClaims, {})).outcome, work(WorkCode::receiverNotAcknowledged));
    second->finish();
    // Nobody claimed this operation, so the key did not reach the store. That is a different state
    // from an unknown outcome, though the owner can dismiss it in the same way.
    EXPECT_EQ(stateOf(*second->issue()), AcceptedWriteState::notAcknowledged);
    EXPECT_EQ(outcomeOf([&] { second->issue()->resolveByOwner(); }), ok);
}

TEST_F(AssistantCredentialTest, ACheckWritesNothingAndItsReceiptRefusesSaving) {
    auto check = AssistantCredentialExecution::begin(Credential::prepareCheck(gate, configuration), *gate);
    auto store = std::make_shared<FakeKeyStore>(gate, FakeKeyStore::Mode::acknowledge);
    EXPECT_EQ(run(main, check->execute(store, {})).value,
              AssistantCredentialReply::status(AssistantCredentialStatus::available));
    // A check changes nothing in the store, so there is no write to track and no issue to resolve.
    EXPECT_EQ(check->issue(), nullptr);
    EXPECT_TRUE(gate->snapshot().unresolvedWrites.empty());
    check->finish();

    // A store that asks a check receipt for the key, or answers "saved".
    auto command = Credential::prepareCheck(gate, configuration);
    auto execution = AssistantCredentialExecution::begin(command, *gate);
    auto bank = command->ownership()->core();
    auto credit = bank->borrow();
    // The operation is built by hand here, since execute() does not hand out the receipt the next
    // checks need.
    auto operation = std::make_shared<AssistantCredentialOperation>(command, execution->root(), credit, nullptr);
    auto receipt = operation->claim(*gate);
    EXPECT_EQ(outcomeOf([&] { (void)receipt->keyForSave(); }), work(WorkCode::invalidPurpose));
    EXPECT_EQ(outcomeOf([&] { (void)receipt->acknowledge(AssistantCredentialReply::saved()); }),
              work(WorkCode::invalidPurpose));
    EXPECT_EQ(outcomeOf([&] { receipt->validateKeyRemovalReady(); }), work(WorkCode::invalidPurpose));
    // The first claim is still open at this point; an operation can be claimed once.
    EXPECT_EQ(outcomeOf([&] { (void)operation->claim(*gate); }), work(WorkCode::alreadyClaimed));
    receipt->finish();
    // The test borrowed this credit itself, so it has to give it back itself before the execution
    // ends and the gate is expected to be empty.
    bank->returned(credit->token(), credit->lease());
    execution->finish();
    expectEmptyGate(*gate);
}

TEST_F(AssistantCredentialTest, AcknowledgingTheKeyEditorYieldsToNewerTyping) {
    auto store = std::make_shared<FakeKeyStore>(gate, FakeKeyStore::Mode::acknowledge);
    const auto draft = gate->registerEditor(ApplicationEditorPurpose::credentialDraft, true);
    auto command = Credential::prepareSave(gate, AssistantPersonalKey(std::string(validKey)), configuration, draft, 0);
    auto execution = AssistantCredentialExecution::begin(command, *gate);
    // The editor must not count as saved before the store has acknowledged the key.
    EXPECT_EQ(outcomeOf([&] { (void)execution->acknowledgeEditor(); }), work(WorkCode::receiverNotAcknowledged));
    (void)run(main, execution->execute(store, {}));
    (void)gate->setEditorDirty(draft, true, 0); // typed again: revision 1
    // The save was prepared at revision 0 and the editor is now at 1, so the newer text must stay
    // dirty. This is an ordinary result and not an error, hence nullopt instead of an exception.
    EXPECT_EQ(execution->acknowledgeEditor(), std::nullopt);
    // Given the current revision 1, marking the draft dirty again moves it on to 2.
    EXPECT_EQ(execution->preserveEditorDirty(1), std::optional<std::uint64_t>(2));
    execution->finish();
}

// ---- Removal ---------------------------------------------------------------------------

TEST_F(AssistantCredentialTest, ARemovalWaitsForTheLastKeyUser) {
    // Plays the earlier user of the key. It must be reserved before the removal is prepared,
    // because a check prepared afterwards is refused as retiring.
    const auto request = gate->prepareAssistantReservation(AssistantReservationKind::readiness, freshCommand(),
                                                           std::nullopt, false, false);
    auto removal = AssistantCredentialExecution::begin(Credential::prepareRemove(gate, configuration), *gate);
    auto store = std::make_shared<FakeKeyStore>(gate, FakeKeyStore::Mode::acknowledge);
    Ran<AssistantCredentialReply> ran;
    bool done = false;
    // Spawned by hand because run() expects its awaitable to finish in one go, and this one has to
    // wait. The captured locals live until the end of the test, past the second pump.
    asio::co_spawn(
        main.executor(),
        [&]() -> asio::awaitable<void> {
            try {
                const CancellationToken token;
                ran.value = co_await removal->execute(store, token);
            } catch (...) {
                ran.outcome = outcomeOfException(std::current_exception());
            }
            done = true;
        },
        asio::detached);
    main.runUntilIdle();
    // The executor is idle but the store is still suspended in awaitKeyRemovalReady, which the
    // waiter count of 1 confirms.
    EXPECT_FALSE(done);
    EXPECT_EQ(gate->keyRemovalWaiterCountForTesting(), 1);
    // The readiness check is withdrawn before it ran: a revocation and a close, no finish.
    (void)gate->revokeAssistantAdmission(request, request.admission(), true);
    // Closes the leases of the withdrawn check one by one; the removal can go on once they are
    // gone.
    for (const auto& lease : request.native()) gate->finish(lease);
    // The resumed coroutine runs on the manual executor, so it needs this second pump to reach its
    // end.
    main.runUntilIdle();
    EXPECT_TRUE(done);
    EXPECT_EQ(ran.value, AssistantCredentialReply::removed());
    removal->finish();
    expectEmptyGate(*gate);
}

} // namespace
} // namespace nimbra::assistantcredentialcommandstest
