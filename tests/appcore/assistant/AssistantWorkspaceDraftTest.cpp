/*
 * Follows one chat's question draft through submission and checks what is left of the text, the
 * dirty flags, the notice and the screen image. An intent is captured from the draft and then
 * either submitted in one call, or prepared and executed in two so that the store can hold its
 * write while the draft or the image changes. The drafts model and the work gate both report
 * whether input is unsent, and the tests compare the two after admission. Records and final states
 * are read once settle() has let the coordinator come to rest.
 */
#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/assistant/AssistantWorkspaceFixture.hpp"

#include <functional>
#include <string>
#include <vector>

#include "appcore/assistant/WorkspaceScreenImage.hpp"

namespace nimbra::workspacetest {
namespace {

using nimbra::testing::ScriptedHold;
using nimbra::testing::StreamScript;

// The workspace model with its question and notes drafts; screen images are
// attached to the screen model by hand.
class AssistantWorkspaceDraftTest : public AssistantWorkspaceTest {
protected:
    // The model has to run before the chat is made, because newChat() creates it through
    // model->conversations(). The owner then follows from the chat's id.
    void SetUp() override {
        startModel(options());
        chat = newChat();
        owner = AssistantOwner::conversation(chat);
    }

    // updateQuestion can refuse the text, so its result is asserted. The assertion leaves only
    // this helper when it fails; the test body goes on.
    void type(const std::string& text) {
        ASSERT_TRUE(onMain([&] { return model->drafts()->updateQuestion(text, owner); }));
    }
    std::string draft() {
        return onMain([&] { return model->drafts()->question(owner); });
    }
    bool draftDirty() {
        return onMain([&] { return model->drafts()->questionIsDirty(owner); });
    }
    std::optional<std::string> draftNotice() {
        return onMain([&] { return model->drafts()->notice(); });
    }
    // The draft's editor in the gate: dirty or not (it must be registered).
    bool gateDirty() {
        // The first editor with the draft purpose decides, without a look at its owner, so this
        // suits tests in which one chat has a question draft.
        for (const ApplicationEditorPresence& editor : gate->snapshot().editorPresence) {
            if (editor.purpose == ApplicationEditorPurpose::assistantDraft) return editor.dirty;
        }
        // A missing editor is an error rather than a clean one; otherwise an expectation of "not
        // dirty" would also hold when the draft was never registered.
        throw std::runtime_error("no question editor in the gate");
    }
    // A typed question as the overlay sends it: the draft's text with the
    // owner's screen attachment (none when nothing is attached).
    AssistantSubmissionIntent captureDraft() {
        return onMain([&] {
            // With no explicit question the text comes from the owner's draft. The true in sixth
            // place goes with an editor binding that acknowledges the draft; the base fixture's
            // capture() passes its own text and false there.
            return model->captureIntent(owner, AssistantAction::ask, std::nullopt, false, std::nullopt, true, {});
        });
    }
    // Attaches a new image for the owner; false when the workspace model refused it.
    bool attachScreen(std::optional<ScreenContextImage>* attached = nullptr) {
        // The caller's copy is filled before the attach, so it carries the image's id even if the
        // attach is refused.
        ScreenContextImage image = workspaceScreenImage(owner, clock.now());
        if (attached) *attached = image;
        return onMain([&] { return screen->attachForTesting(image); });
    }
    std::optional<UUID> attachment() {
        return onMain([&] { return screen->attachmentID(owner); });
    }

    ConversationID chat;
    // A throwaway id fills this until SetUp puts in the owner of the real chat.
    AssistantOwner owner = AssistantOwner::conversation(ConversationID::make());
};

TEST_F(AssistantWorkspaceDraftTest, ATypedQuestionIsSubmittedStreamedCompletedAndItsDraftConsumed) {
    type("Ready?");
    EXPECT_TRUE(gateDirty());
    auto hold = std::make_shared<ScriptedHold>();
    // The pause after "Hel" keeps the answer open, so the checks before the release see a request
    // that is admitted but not completed. Afterwards the two deltas join to "Hello.".
    provider->scriptStream(StreamScript().started().delta("Hel").pause(hold).delta("lo.").completed());
    const AssistantSubmissionIntent intent = captureDraft();
    EXPECT_EQ(intent.question, "Ready?") << "the draft's text is frozen";
    ASSERT_TRUE(intent.editorBinding.has_value());
    EXPECT_TRUE(intent.editorBinding->acknowledges);
    // submit() returns at admission, not at the end of the answer; otherwise this await could not
    // finish while the stream is paused.
    const std::optional<AssistantRequestIdentity> asked = await([&] { return model->submit(intent); });
    ASSERT_TRUE(asked.has_value());
    // Admitted: the draft was consumed while the answer still streams.
    EXPECT_EQ(draft(), "");
    EXPECT_FALSE(draftDirty());
    EXPECT_FALSE(gateDirty());
    EXPECT_TRUE(onMain([&] { return model->active().contains(*asked); }));
    hold->release();
    ASSERT_TRUE(settle());
    onMain([&] {
        const AssistantRequestRecord* shown = model->record(*asked);
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->state, AssistantRequestState::completed);
        EXPECT_EQ(shown->outputText, "Hello.");
        EXPECT_EQ(shown->context().question.text, "Ready?");
        EXPECT_FALSE(model->drafts()->questionIsPending(owner));
        EXPECT_FALSE(model->drafts()->notice().has_value());
    });
    // The next question starts from an empty draft whose baseline is empty again.
    type("");
    EXPECT_FALSE(draftDirty());
}

TEST_F(AssistantWorkspaceDraftTest, TypingWhileTheQuestionIsAdmittedKeepsTheNewerInput) {
    type("Ready?");
    provider->scriptStream(StreamScript().started().delta("Yes.").completed());
    OneShot<void> creation;
    // The store takes a copy of the OneShot, and resuming the test's own object lets the held
    // write go on, so both stand for one signal.
    requests->nextWrite = creation;
    const AssistantSubmissionIntent intent = captureDraft();
    const AssistantWorkspaceCommand command = onMain([&] { return model->prepareSubmission(intent); });
    auto executing = start([&] { return model->execute(command); });
    // Typing has to wait for this point: heldWrites becomes 1 once the creation has reached the
    // store, with the question frozen and its admission still open.
    ASSERT_TRUE(runUntil([&] { return requests->heldWrites == 1; }));
    type("Ready? And the budget?");
    creation.resume();
    ASSERT_TRUE(runUntil([&] { return executing->done; }));
    ASSERT_TRUE(executing->value && executing->value->has_value()) << "the earlier question stands";
    EXPECT_EQ(draft(), "Ready? And the budget?");
    // What was sent, "Ready?", is now the baseline, and the longer text differs from it, so the
    // draft counts as unsent input.
    EXPECT_TRUE(draftDirty());
    EXPECT_TRUE(gateDirty()) << "the gate still knows of the unsent input";
    EXPECT_EQ(draftNotice(), std::optional<std::string>(AssistantDraftModel::earlierQuestionSavedNotice));
    ASSERT_TRUE(settle());
    // Typing back to what was sent leaves nothing unsent: the baseline moved.
    type("Ready?");
    EXPECT_FALSE(draftDirty());
    EXPECT_FALSE(gateDirty());
}

TEST_F(AssistantWorkspaceDraftTest, ReconcileOutcomes) {
    struct Row {
        const char* name;
        std::string typed;
        // When set, this text is submitted instead of the draft's, and the draft is then left
        // alone.
        std::optional<std::string> explicitQuestion;
        // Runs while the store holds the creation; an empty function means that nothing happens
        // meanwhile.
        std::function<void()> whileAdmitted;
        bool failWrite;
        std::string draftAfter;
        bool dirtyAfter;
        std::optional<std::string> noticeAfter;
    };
    const std::vector<Row> rows = {
        {"untouched: consumed", "One?", std::nullopt, {}, false, "", false, std::nullopt},
        {"typed more: kept with a notice", "Two?", std::nullopt, [&] { type("Two? Three?"); }, false, "Two? Three?",
         true, std::string(AssistantDraftModel::earlierQuestionSavedNotice)},
        {"a new question meanwhile: only the link goes", "Four?", std::nullopt,
         [&] { onMain([&] { model->newQuestion(owner); }); }, false, "", false, std::nullopt},
        {"another question than the draft's: the draft stays as it was", "Draft", std::string("Other?"), {}, false,
         "Draft", true, std::nullopt},
        {"a failed submission: untouched", "Five?", std::nullopt, {}, true, "Five?", true, std::nullopt},
    };
    // The rows share one model and one chat, so each relies on the clean-up at the end of the row
    // before it. A failed assertion ends the whole table.
    for (const Row& row : rows) {
        type(row.typed);
        provider->scriptStream(StreamScript().started().delta("Ok.").completed());
        OneShot<void> creation;
        requests->nextWrite = creation;
        requests->failNextWrite = row.failWrite;
        const AssistantSubmissionIntent intent = onMain([&] {
            return model->captureIntent(owner, AssistantAction::ask, row.explicitQuestion, false, std::nullopt, true,
                                        {});
        });
        const AssistantWorkspaceCommand command = onMain([&] { return model->prepareSubmission(intent); });
        // The draft is pending from preparation on, before the command is executed.
        EXPECT_TRUE(onMain([&] { return model->drafts()->questionIsPending(owner); })) << row.name;
        auto executing = start([&] { return model->execute(command); });
        if (!row.failWrite) {
            ASSERT_TRUE(runUntil([&] { return requests->heldWrites > 0; })) << row.name;
            // The store only counts up. Without this reset the next row's wait would succeed at
            // once on the old count, and its change could come before its write was held.
            requests->heldWrites = 0;
            // Calling an empty std::function throws, hence the test.
            if (row.whileAdmitted) row.whileAdmitted();
            creation.resume();
        } else {
            // The store looks at failNextWrite first and throws, so it never takes this hold. Left
            // in place, the hold would stop a later write that nobody resumes.
            requests->nextWrite.reset();
        }
        ASSERT_TRUE(runUntil([&] { return executing->done; })) << row.name;
        // The value may be unset or may hold an empty optional; both count as a question that was
        // not submitted.
        EXPECT_EQ(executing->value && executing->value->has_value(), !row.failWrite) << row.name;
        ASSERT_TRUE(settle()) << row.name;
        EXPECT_EQ(draft(), row.draftAfter) << row.name;
        EXPECT_EQ(draftDirty(), row.dirtyAfter) << row.name;
        EXPECT_EQ(gateDirty(), row.dirtyAfter) << row.name;
        EXPECT_EQ(draftNotice(), row.noticeAfter) << row.name;
        EXPECT_FALSE(onMain([&] { return model->drafts()->questionIsPending(owner); })) << row.name;
        // Next row from an empty, clean draft.
        onMain([&] {
            // Row two, for example, leaves "Two? Three?" and a notice behind, and the third row
            // expects neither. Text and notice are cleared by separate calls.
            model->newQuestion(owner);
            model->dismissNotice(owner);
        });
    }
}

TEST_F(AssistantWorkspaceDraftTest, AScreenQuestionGoesOnAndLetsItsImageGoWhenNothingChanged) {
    std::optional<ScreenContextImage> image;
    ASSERT_TRUE(attachScreen(&image));
    EXPECT_TRUE(draftDirty()) << "a held image is unsent input";
    type("What is this?");
    provider->scriptStream(StreamScript().started().delta("A chart.").completed());
    const AssistantSubmissionIntent intent = captureDraft();
    // The intent names the image by id, which ties the request to this very image and not to
    // whatever is attached later.
    ASSERT_EQ(intent.imageID, std::optional<UUID>(image->metadata.id));
    ASSERT_TRUE(intent.editorBinding && intent.editorBinding->acknowledges);
    const std::optional<AssistantRequestIdentity> asked = await([&] { return model->submit(intent); });
    ASSERT_TRUE(asked.has_value());
    EXPECT_FALSE(attachment().has_value()) << "the image was handed off";
    EXPECT_EQ(draft(), "");
    EXPECT_FALSE(draftDirty());
    ASSERT_TRUE(settle());
    EXPECT_EQ(onMain([&] { return model->record(*asked)->state; }), AssistantRequestState::completed);
}

// Newer text leaves an earlier question standing, but a newer image makes the request stale. The
// image is therefore replaced while the creation is held, and the request must end as cancelled.
TEST_F(AssistantWorkspaceDraftTest, ANewScreenImageWhileAScreenQuestionIsAdmittedCancelsIt) {
    ASSERT_TRUE(attachScreen());
    type("What is this?");
    provider->scriptStream(StreamScript().started().delta("Stale").completed());
    OneShot<void> creation;
    requests->nextWrite = creation;
    const AssistantSubmissionIntent intent = captureDraft();
    ASSERT_TRUE(intent.imageID.has_value());
    const AssistantWorkspaceCommand command = onMain([&] { return model->prepareSubmission(intent); });
    // The identity is taken from the command beforehand, because a cancelled execution returns
    // none and the record could not be looked up.
    const AssistantRequestIdentity identity = *command.core->requestIdentity();
    auto executing = start([&] { return model->execute(command); });
    ASSERT_TRUE(runUntil([&] { return requests->heldWrites == 1; }));
    std::optional<ScreenContextImage> newer;
    ASSERT_TRUE(attachScreen(&newer));
    creation.resume();
    ASSERT_TRUE(runUntil([&] { return executing->done; }));
    // Cancellation is an ordinary empty result, not an exception. This check also guards the
    // access to the value below.
    ASSERT_FALSE(executing->failure);
    EXPECT_FALSE(executing->value->has_value()) << "cancelled at once: nothing to show";
    ASSERT_TRUE(settle());
    onMain([&] {
        const AssistantRequestRecord* stopped = model->record(identity);
        ASSERT_NE(stopped, nullptr);
        EXPECT_EQ(stopped->state, AssistantRequestState::cancelled);
        EXPECT_FALSE(model->notice(owner).has_value()) << "a stale request is cancelled without a notice";
    });
    EXPECT_EQ(attachment(), std::optional<UUID>(newer->metadata.id)) << "the newer image stays for the next question";
    // A cancelled question does not consume its draft, so the text can be sent again with the
    // newer image.
    EXPECT_EQ(draft(), "What is this?");
    EXPECT_TRUE(draftDirty());
    EXPECT_TRUE(gateDirty());
    EXPECT_TRUE(gate->snapshot().activePrimaryCommandIDs.empty());
}

TEST_F(AssistantWorkspaceDraftTest, AHistoryRefreshKeepsTheStoredRequestsOfAChat) {
    provider->scriptStream(StreamScript().started().delta("Stored.").completed());
    const std::optional<AssistantRequestIdentity> asked = ask(chat, "Kept?");
    ASSERT_TRUE(asked.has_value());
    ASSERT_TRUE(settle());
    await([&] { return model->refreshHistory({}, true); });
    onMain([&] {
        const AssistantRequestRecord* held = model->record(*asked);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->identity(), *asked);
        EXPECT_EQ(held->outputText, "Stored.");
        // Exactly one entry: the refresh must neither drop the request already held nor add it a
        // second time.
        EXPECT_EQ(model->history(owner).size(), 1u);
    });
}

TEST_F(AssistantWorkspaceDraftTest, ARefusedImageChangeKeepsTheCurrentImageAndSaysWhy) {
    // 32 question drafts with unsent input: no room for this owner's draft.
    onMain([&] {
        for (int i = 0; i < 32; ++i) {
            // Each pass makes a new owner, so 32 separate drafts fill the capacity; a repeated
            // owner would only update its one draft.
            ASSERT_TRUE(model->drafts()->updateQuestion("q", AssistantOwner::conversation(ConversationID::make())));
        }
    });
    EXPECT_FALSE(attachScreen());
    EXPECT_FALSE(attachment().has_value());
    // The reason appears as this owner's notice in the workspace model, though the text belongs to
    // the drafts model.
    EXPECT_EQ(onMain([&] { return model->notice(owner); }),
              std::optional<std::string>(AssistantDraftModel::editorCapacityNotice));
}

} // namespace
} // namespace nimbra::workspacetest
