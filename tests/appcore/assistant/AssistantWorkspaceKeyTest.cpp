// The workspace model's personal-key commands. Without a key store (as the
// application builds it) they are refused; with the real keyring store they
// run against a private Secret Service (tests/support/keyring/run-with-keyring;
// the keyring cases skip, saying why, elsewhere). The locked cases lock that
// keyring for good and so run in a session of their own.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/assistant/AssistantWorkspaceFixture.hpp"

#include <string>

#include "adapters/account/AccountAdapterTestSupport.hpp"
#include "adapters/keyring/SecretServiceKeyring.hpp"
#include "adapters/provider/NimbraKeyringCredentialStore.hpp"
#include "support/keyring/KeyringTestSupport.hpp"

namespace nimbra::workspacetest {
namespace {

using nimbra::testing::ScriptedHold;
using nimbra::testing::StreamScript;

// The tests compare the keyring's content with this constant, and each save hands over a copy of
// it.
const std::string personalKey = "sk-proj-" + std::string(24, 'K') + "_workspace";

// Turns a refusal into its text, so a test can compare it with the expected message. A step that
// does not throw gives "accepted", which makes a missing refusal readable in the failure output;
// exceptions other than Error pass through.
std::string refusalOf(const std::function<void()>& step) {
    try {
        step();
    } catch (const Error& e) {
        return e.description();
    }
    return "accepted";
}

TEST_F(AssistantWorkspaceTest, KeyCommandsWithoutAKeyStoreAreRefused) {
    startModel(options());
    // options() leaves the credentials unset, which is the case under test. The refusal comes from
    // preparing, so no command is ever reserved.
    EXPECT_EQ(onMain([&] { return refusalOf([&] { (void)model->prepareCredentialRemove(); }); }),
              AssistantSubmissionError::intentCancelledText);
    onMain([&] {
        EXPECT_FALSE(model->credentialOperationActive());
        EXPECT_EQ(model->preparedCredential(), nullptr);
        EXPECT_EQ(model->credentialDraft()->pending(), std::nullopt);
        EXPECT_EQ(model->credentialAvailability(), CredentialAvailability::notConfigured);
    });
    // A command prepared elsewhere on the gate is withdrawn, not run.
    auto foreign = PreparedAssistantCredentialCommand::prepareCheck(gate, onMain([&] {
        return model->configuration(AssistantAction::ask);
    }));
    // An unusable command gives false rather than an exception, unlike the refusal at preparation
    // above.
    EXPECT_FALSE(await([&] { return model->executeCredential(foreign); }));
    // Nothing is left to revoke, which shows that the model already gave up the command's
    // reservation; the gate must not keep it as active.
    EXPECT_EQ(foreign->revokeUnclaimed(), PrimaryAdmissionRevocation::unavailable);
    EXPECT_TRUE(gate->snapshot().activePrimaryCommandIDs.empty());
}

// The model with the real keyring store on its gate.
class AssistantWorkspaceKeyringTest : public AssistantWorkspaceTest {
protected:
    // The model is not started here, because some tests save a key first so that the model finds
    // it at start-up.
    void SetUp() override {
        // This has to come first: outside a keyring session the case is skipped, and the steps
        // below need a running Secret Service.
        NIMBRA_REQUIRE_KEYRING_SESSION("unlocked");
        keyring = keyring::SecretServiceKeyring::start();
        store = NimbraKeyringCredentialStore::create(gate, keyring);
        // The keyring outlives a single test, so a key saved by an earlier case is removed. The
        // provider test depends on this, since it begins by expecting no key.
        await([&] { return keyring->remove(NativeOpenAIKeyringBackend::item()); });
    }

    AssistantWorkspaceModel::Options keyOptions() {
        AssistantWorkspaceModel::Options o = options();
        // The store was created on the same gate as the model, so key commands and requests see
        // each other's reservations and leases.
        o.credentials = store;
        return o;
    }
    // Reads the keyring directly, past both the store and the model, so the result does not depend
    // on what either of them believes.
    std::optional<std::string> stored() {
        return await([&] { return keyring->lookup(NativeOpenAIKeyringBackend::item(), CancellationToken()); });
    }

    std::shared_ptr<keyring::SecretServiceKeyring> keyring;
    std::shared_ptr<NimbraKeyringCredentialStore> store;
};

// Removal has to deal with two kinds of delivery, a stream that is running and a submission that
// is only reserved. The first must be stopped and the second withdrawn before the key goes.
TEST_F(AssistantWorkspaceKeyringTest, RemovingTheKeyStopsEveryDeliveryFirst) {
    await([&] { return store->saveOpenAIKey(AssistantPersonalKey(std::string(personalKey))); });
    ASSERT_EQ(stored(), personalKey);
    startModel(keyOptions());
    // The start-up's recovery of meetings, which have no store here, stays unresolved.
    const std::vector<AcceptedWriteIssue> startUpWrites = gate->snapshot().unresolvedWrites;
    const ConversationID chat = newChat();
    const ConversationID other = newChat("Other");

    // A streaming request and a queued submission are under way when the
    // removal is asked.
    auto hold = std::make_shared<ScriptedHold>();
    // The stream stays paused at "Part" until the hold is released, which happens only after the
    // removal has finished. The removal therefore cannot succeed by waiting for the answer to end.
    provider->scriptStream(StreamScript().started().delta("Part").pause(hold).delta(" never").completed());
    const std::optional<AssistantRequestIdentity> running = ask(chat, "Long?");
    ASSERT_TRUE(running);
    // Waiting for the partial text proves that the provider is delivering; the record may not
    // exist at first, hence the null test.
    ASSERT_TRUE(runUntil([&] {
        const AssistantRequestRecord* r = model->record(*running);
        return r && r->outputText == "Part";
    }));
    // Prepared but never executed, so this command exists only as a reservation when the key is
    // removed.
    const AssistantWorkspaceCommand queued = onMain([&] { return model->prepareSubmission(capture(other, "Queued")); });

    const PreparedAssistantCredentialCommand::Pointer removal =
        onMain([&] { return model->prepareCredentialRemove(); });
    // Preparing alone already marks the key operation as active and blocks new questions, so none
    // can slip in between preparation and execution.
    onMain([&] {
        EXPECT_TRUE(model->credentialOperationActive());
        EXPECT_EQ(model->preparedCredential(), removal);
        EXPECT_EQ(model->credentialDraft()->pending(), std::optional(removal->identity()));
        EXPECT_FALSE(model->canSubmit(AssistantOwner::conversation(chat), AssistantAction::ask, true));
    });
    EXPECT_EQ(onMain([&] { return refusalOf([&] { (void)model->prepareCredentialRemove(); }); }),
              AssistantSubmissionError::intentCancelledText)
        << "one key command at a time";
    EXPECT_TRUE(await([&] { return model->executeCredential(removal); }));
    EXPECT_EQ(stored(), std::nullopt);
    onMain([&] {
        EXPECT_EQ(model->credentialAvailability(), CredentialAvailability::notConfigured);
        EXPECT_EQ(model->globalNotice(), std::optional<std::string>(AssistantWorkspaceModel::keyRemovedNotice));
        EXPECT_EQ(model->readiness(), AssistantProviderReadiness::notConfigured);
        EXPECT_FALSE(model->credentialOperationActive());
        EXPECT_EQ(model->preparedCredential(), nullptr);
        EXPECT_FALSE(model->credentialWorkerRunning());
        EXPECT_EQ(model->credentialDraft()->pending(), std::nullopt);
        EXPECT_FALSE(model->preparedCommands().contains(queued.identity())) << "the queued submission was withdrawn";
        const AssistantRequestRecord* r = model->record(*running);
        ASSERT_NE(r, nullptr);
        EXPECT_FALSE(isActive(r->state)) << "the streaming request was stopped before the key went";
        EXPECT_TRUE(model->active().empty());
    });
    hold->release();
    ASSERT_TRUE(settle());
    EXPECT_TRUE(onMain([&] { return model->openWork().empty(); }));
    const ApplicationWorkGateSnapshot held = gate->snapshot();
    EXPECT_TRUE(held.activeLeaseIDs.empty());
    EXPECT_TRUE(held.activePrimaryCommandIDs.empty());
    // Compared with the list from start-up instead of an empty one, because the meeting recovery
    // has already left an entry there.
    EXPECT_EQ(held.unresolvedWrites, startUpWrites);
}

TEST_F(AssistantWorkspaceKeyringTest, CancellingTheCallerCancelsTheRemovalBeforeTheKeyIsTouched) {
    await([&] { return store->saveOpenAIKey(AssistantPersonalKey(std::string(personalKey))); });
    startModel(keyOptions());
    const ConversationID chat = newChat();
    // A submission whose creation the store holds: its delivery is still under way.
    provider->scriptStream(StreamScript().started().delta("Never.").completed());
    OneShot<void> creation;
    // Holding the creation keeps the submission inside its write, which gives the removal
    // something it must wait for.
    requests->nextWrite = creation;
    const AssistantWorkspaceCommand submit = onMain([&] { return model->prepareSubmission(capture(chat, "Held?")); });
    auto submitting = start([&] { return model->execute(submit); });
    ASSERT_TRUE(runUntil([&] { return requests->heldWrites == 1; }));

    const PreparedAssistantCredentialCommand::Pointer removal =
        onMain([&] { return model->prepareCredentialRemove(); });
    CancellationToken caller;
    auto removing = start([&] { return model->executeCredential(removal, caller); });
    EXPECT_FALSE(removing->done) << "the removal waits for the delivery";
    EXPECT_TRUE(onMain([&] { return model->credentialWorkerRunning(); }));
    // The cancel has to come before the write is let through. In the other order the removal could
    // stop waiting and delete the key before it learned of the cancellation.
    caller.cancel();
    creation.resume();
    ASSERT_TRUE(runUntil([&] { return removing->done && submitting->done; }));
    ASSERT_FALSE(removing->failure);
    // A cancelled removal reports false and does not throw.
    EXPECT_FALSE(*removing->value);
    EXPECT_EQ(stored(), personalKey) << "a cancelled removal leaves the key";
    EXPECT_FALSE(submitting->value->has_value()) << "admitted during a key command: cancelled at once";
    onMain([&] {
        const std::string notice = model->globalNotice().value_or("");
        // A search backwards from position 0 can match only at the start, so this tests for the
        // prefix and leaves the rest of the notice open. A missing notice becomes an empty string
        // and fails the check.
        EXPECT_EQ(notice.rfind(AssistantWorkspaceModel::credentialUnconfirmedPrefix, 0), 0u) << notice;
        EXPECT_FALSE(model->credentialOperationActive());
        EXPECT_FALSE(model->credentialWorkerRunning());
        EXPECT_EQ(model->credentialDraft()->pending(), std::nullopt);
    });
    ASSERT_TRUE(settle());
    EXPECT_TRUE(gate->snapshot().activeLeaseIDs.empty());
    EXPECT_TRUE(gate->snapshot().activePrimaryCommandIDs.empty());
}

TEST_F(AssistantWorkspaceKeyringTest, ThePersonalProviderIsCheckedThroughTheKeyStore) {
    startModel(keyOptions());
    auto readiness = [&] { return onMain([&] { return model->readiness(); }); };
    // No key: the store's answer decides, whatever the provider would say.
    onMain([&] { model->setSelectedProvider(AssistantProviderKind::openAI); });
    ASSERT_TRUE(runUntil([&] { return !model->credentialOperationActive() && model->openWork().empty(); }));
    EXPECT_EQ(onMain([&] { return model->credentialAvailability(); }), CredentialAvailability::notConfigured);
    EXPECT_EQ(readiness(), AssistantProviderReadiness::notConfigured);
    EXPECT_EQ(onMain([&] { return model->statusDescription(); }),
              "OpenAI is not configured. Add a personal key in Settings.");

    // With a key, the provider's answer is published.
    await([&] { return store->saveOpenAIKey(AssistantPersonalKey(std::string(personalKey))); });
    // The key was saved straight into the store, past the model, so the test asks for a new check
    // itself.
    await([&] { return model->refreshReadiness(); });
    EXPECT_EQ(onMain([&] { return model->credentialAvailability(); }), CredentialAvailability::available);
    EXPECT_EQ(readiness(), AssistantProviderReadiness::ready);
    // The model identifier is read from the model, so a different default does not break this
    // expectation.
    EXPECT_EQ(onMain([&] { return model->statusDescription(); }),
              "OpenAI \u00b7 " + onMain([&] { return model->modelIdentifier(); }) + " \u00b7 personal key configured");
    EXPECT_TRUE(onMain([&] { return !model->hasWork(); }));
    EXPECT_TRUE(gate->snapshot().activeLeaseIDs.empty());
}

// The keyring locked after the key was saved, as a screen lock leaves it:
// nothing prompts, the key reads as unavailable, and a removal the keyring
// refuses leaves its write for the user to review.
using AssistantWorkspaceLockedKeyringTest = AssistantWorkspaceKeyringTest;

TEST_F(AssistantWorkspaceLockedKeyringTest, ALockedKeyringIsUnavailableAndItsRefusedRemovalIsReviewed) {
    // The key must be saved while the keyring is still unlocked; afterwards the test can tell a
    // key that cannot be read from one that is absent.
    await([&] { return store->saveOpenAIKey(AssistantPersonalKey(std::string(personalKey))); });
    nimbra::testing::lockDefaultKeyringCollection();
    // A fatal failure inside the helper returns only from the helper. Going on would test an
    // unlocked keyring.
    if (HasFatalFailure()) return;
    startModel(keyOptions());
    const std::vector<AcceptedWriteIssue> startUpWrites = gate->snapshot().unresolvedWrites;

    onMain([&] { model->setSelectedProvider(AssistantProviderKind::openAI); });
    ASSERT_TRUE(runUntil([&] { return !model->credentialOperationActive() && model->openWork().empty(); }));
    onMain([&] {
        EXPECT_EQ(model->credentialAvailability(), CredentialAvailability::unavailable);
        EXPECT_EQ(model->readiness(), AssistantProviderReadiness::credentialUnavailable)
            << "whatever the provider would answer";
        EXPECT_EQ(model->statusDescription(), "The personal key is unavailable. Check keyring access in Settings.");
    });

    const PreparedAssistantCredentialCommand::Pointer removal =
        onMain([&] { return model->prepareCredentialRemove(); });
    // The removal was accepted but the keyring refused it, so it ends as false with a write still
    // to be reviewed, not as an exception.
    EXPECT_FALSE(await([&] { return model->executeCredential(removal); }));
    const std::shared_ptr<AssistantCredentialDraftModel> draft = model->credentialDraft();
    onMain([&] {
        const std::string notice = model->globalNotice().value_or("");
        EXPECT_EQ(notice.rfind(AssistantWorkspaceModel::credentialUnconfirmedPrefix, 0), 0u) << notice;
        EXPECT_FALSE(model->credentialOperationActive());
        EXPECT_EQ(draft->pending(), std::nullopt);
        EXPECT_EQ(draft->issues().size(), 1u);
    });
    // The same refused write shows up twice, as the draft's one issue and as one more entry in the
    // gate's list.
    ASSERT_EQ(gate->snapshot().unresolvedWrites.size(), startUpWrites.size() + 1);
    // The write waits for review: the draft is not cleared until then.
    EXPECT_FALSE(onMain([&] { return draft->discard(); }));
    const auto issue = onMain([&] { return draft->issues().begin()->second; });
    // Resolving has to come before discarding. Once both have succeeded, the gate is back to the
    // entries that start-up left.
    EXPECT_TRUE(onMain([&] { return draft->resolve(issue); }));
    EXPECT_TRUE(onMain([&] { return draft->discard(); }));
    EXPECT_EQ(gate->snapshot().unresolvedWrites, startUpWrites);
    EXPECT_TRUE(gate->snapshot().activeLeaseIDs.empty());
}

} // namespace
} // namespace nimbra::workspacetest
