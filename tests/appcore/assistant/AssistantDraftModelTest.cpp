/*
 * Drives the draft model over a real work gate, for two kinds of draft: questions, found by their
 * owner, and generated notes, found by their request. A test changes a draft on the main executor,
 * then reads text, dirty flag and notice from the model and the registered editors from the gate's
 * snapshot, and the two views have to agree. Opening a draft registers an editor, and evicting or
 * closing the draft removes it. A command marked pending protects its draft from both until that
 * same command is reported as ended. Both kinds share one notice.
 */
#include "appcore/assistant/AssistantDraftModel.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appcore/assistant/MainThreadHarness.hpp"
#include "domain/SoftwareUpdate.hpp"

namespace nimbra::workspacetest {
namespace {

// The draft model on its own gate; every call runs on the manual main executor.
class AssistantDraftModelTest : public ::testing::Test, protected MainThreadHarness {
protected:
    // The default argument lets the test framework construct the fixture without parameters, while
    // a derived fixture can pass narrower limits. The harness is a base class, so its executor
    // exists before the gate and the model are made.
    explicit AssistantDraftModelTest(ApplicationWorkGateLimits limits = ApplicationWorkGateLimits::standard())
        : gate(std::make_shared<ApplicationWorkGate>(limits)) {
        // At most 32 question drafts and 16 notes drafts. The eviction tests below fill the model
        // to exactly these numbers, so they have to change together.
        drafts = onMain([&] { return AssistantDraftModel::make(main, gate, 32, 16); });
    }

    // The gate's view of the editor of a draft: (registered, dirty).
    std::pair<std::size_t, std::size_t> gateEditors(ApplicationEditorPurpose purpose) const {
        // Dirty editors are counted among the open ones, so the second number never exceeds the
        // first: (1, 0) is one clean editor, (1, 1) one with unsent input.
        std::size_t open = 0;
        std::size_t dirty = 0;
        for (const ApplicationEditorPresence& editor : gate->snapshot().editorPresence) {
            if (editor.purpose != purpose) continue;
            ++open;
            if (editor.dirty) ++dirty;
        }
        return {open, dirty};
    }
    std::pair<std::size_t, std::size_t> questionEditors() const {
        return gateEditors(ApplicationEditorPurpose::assistantDraft);
    }
    std::pair<std::size_t, std::size_t> notesEditors() const {
        return gateEditors(ApplicationEditorPurpose::generatedNotes);
    }

    // Each call makes a new owner. Keep the result in a variable when several calls have to reach
    // the same draft.
    static AssistantOwner chat() { return AssistantOwner::conversation(ConversationID::make()); }
    // The request id is new on each call, so one owner can have many notes drafts, which the
    // eviction test relies on.
    static AssistantRequestIdentity request(const AssistantOwner& owner) {
        return AssistantRequestIdentity(owner, RequestID::make());
    }

    std::shared_ptr<ApplicationWorkGate> gate;
    // Use it only inside onMain, as the tests do; the gate's snapshot is read directly from the
    // test's thread.
    std::shared_ptr<AssistantDraftModel> drafts;
};

using Pair = std::pair<std::size_t, std::size_t>;

// ---- Question drafts -----------------------------------------------------------------

TEST_F(AssistantDraftModelTest, QuestionsAreLimitedTo4096Bytes) {
    const AssistantOwner owner = chat();
    onMain([&] {
        EXPECT_TRUE(drafts->updateQuestion("first", owner));
        // The limit is inclusive: 4,096 bytes are accepted and 4,097 are refused.
        EXPECT_TRUE(drafts->updateQuestion(std::string(4096, 'a'), owner)) << "exactly the limit";
        EXPECT_FALSE(drafts->updateQuestion(std::string(4097, 'b'), owner));
        EXPECT_EQ(drafts->notice(), std::optional<std::string>(AssistantDraftModel::questionTooLongNotice));
        EXPECT_EQ(drafts->question(owner), std::string(4096, 'a')) << "the previous text stays";
        // Bytes count, not characters: 2,049 × "é" is 4,098 bytes.
        std::string accents;
        // Each "é" takes two bytes in UTF-8. 2,048 of them would fill the limit exactly, so one
        // more is the smallest count that exceeds it.
        for (int i = 0; i < 2049; ++i) accents += "\u00e9";
        EXPECT_FALSE(drafts->updateQuestion(accents, owner));
    });
}

TEST_F(AssistantDraftModelTest, TheDirtyFlagFollowsTheBaselineAndTheHeldImageInTheGateToo) {
    const AssistantOwner owner = chat();
    const UUID image = UUID::random();
    onMain([&] {
        EXPECT_EQ(drafts->question(owner), "");
        EXPECT_TRUE(drafts->updateQuestion("Why?", owner));
        EXPECT_TRUE(drafts->questionIsDirty(owner));
    });
    // The gate learned of the draft and of its dirty state from the update itself; no further call
    // was needed.
    EXPECT_EQ(questionEditors(), Pair(1, 1));
    onMain([&] {
        // An empty draft is clean, but it stays open: the editor count remains 1 and only the
        // dirty count falls.
        EXPECT_TRUE(drafts->updateQuestion("", owner)); // back to the (empty) baseline
        EXPECT_FALSE(drafts->questionIsDirty(owner));
    });
    EXPECT_EQ(questionEditors(), Pair(1, 0));
    onMain([&] {
        EXPECT_TRUE(drafts->updateImage(owner, image, false));
        EXPECT_TRUE(drafts->questionIsDirty(owner)) << "a held image is unsent input, attached or not";
        EXPECT_TRUE(drafts->updateQuestion("x", owner));
        // The text is back at its baseline here, so only the image can keep the draft dirty.
        EXPECT_TRUE(drafts->updateQuestion("", owner));
        EXPECT_TRUE(drafts->questionIsDirty(owner)) << "the image is still held";
        // With the text already empty, letting go of the image removes the last difference from
        // the baseline.
        EXPECT_TRUE(drafts->updateImage(owner, std::nullopt, false));
        EXPECT_FALSE(drafts->questionIsDirty(owner));
    });
    EXPECT_EQ(questionEditors(), Pair(1, 0));
}

TEST_F(AssistantDraftModelTest, SettingTheSameTextAgainTouchesNothing) {
    const AssistantOwner owner = chat();
    onMain([&] {
        EXPECT_TRUE(drafts->updateQuestion("Same", owner));
        // 5,000 bytes are over the limit, so this fails and sets the notice. The next block needs
        // one to prove that setting an equal text does not clear it.
        EXPECT_FALSE(drafts->updateQuestion(std::string(5000, 'x'), owner)); // leaves a notice
    });
    // Taken after the refused update, so the comparison below covers just the repeated text.
    const auto before = gate->snapshot().editorPresence;
    onMain([&] {
        EXPECT_TRUE(drafts->updateQuestion("Same", owner));
        EXPECT_EQ(drafts->notice(), std::optional<std::string>(AssistantDraftModel::questionTooLongNotice))
            << "the notice stays";
    });
    EXPECT_EQ(gate->snapshot().editorPresence, before) << "no gate call: the revision did not move";
}

TEST_F(AssistantDraftModelTest, ClearingAnImageOpensNoDraftSettingOneDoes) {
    const AssistantOwner owner = chat();
    onMain([&] {
        // Clearing succeeds although there is nothing to clear. It must not open a draft, which
        // would take one of the 32 places for no input.
        EXPECT_TRUE(drafts->updateImage(owner, std::nullopt, false));
        EXPECT_EQ(drafts->questionCount(), 0u);
        EXPECT_TRUE(drafts->updateImage(owner, UUID::random(), true));
        EXPECT_EQ(drafts->questionCount(), 1u);
    });
    EXPECT_EQ(questionEditors(), Pair(1, 1));
}

TEST_F(AssistantDraftModelTest, TheOldestCleanIdleQuestionDraftGivesWayAtCapacity) {
    std::vector<AssistantOwner> owners;
    // Exactly as many owners as the model has places, so the next newcomer needs an eviction.
    for (int i = 0; i < 32; ++i) owners.push_back(chat());
    onMain([&] {
        // 32 drafts: the first two clean (typed, then erased), the rest dirty.
        for (std::size_t i = 0; i < owners.size(); ++i) {
            // The order of these calls sets the drafts' age: owners[0] is the oldest, owners[1]
            // the next.
            ASSERT_TRUE(drafts->updateQuestion("q" + std::to_string(i), owners[i]));
            if (i < 2) {
                ASSERT_TRUE(drafts->updateQuestion("", owners[i]));
            }
        }
        drafts->markQuestionPending(owners[0], ApplicationCommandID::make(), std::nullopt);
        // The first is pending, so the second (the oldest clean idle one) goes.
        const AssistantOwner newcomer = chat();
        // owners[1] leaves and the newcomer takes its place, so the count stays at 32. The
        // newcomer is dirty at once and cannot be evicted by the next attempt.
        EXPECT_TRUE(drafts->updateQuestion("new", newcomer));
        EXPECT_EQ(drafts->questionCount(), 32u);
        EXPECT_TRUE(drafts->questionIsPending(owners[0]));
        EXPECT_EQ(drafts->question(owners[2]), "q2");
        // Now every draft is dirty or pending: nothing gives way.
        EXPECT_FALSE(drafts->updateQuestion("one more", chat()));
        EXPECT_EQ(drafts->notice(), std::optional<std::string>(AssistantDraftModel::editorCapacityNotice));
        EXPECT_EQ(drafts->questionCount(), 32u);
    });
    // Had the evicted editor stayed registered, the gate would count 33 here.
    EXPECT_EQ(questionEditors().first, 32u) << "the evicted draft's editor left the gate";
}

TEST_F(AssistantDraftModelTest, GateRefusalsLeaveTheDraftAndSayWhy) {
    const AssistantOwner owner = chat();
    onMain([&] { ASSERT_TRUE(drafts->updateQuestion("", owner)); }); // open and clean
    // Reserved after the draft was opened, so what the gate refuses is an edit to an existing
    // draft and not its opening.
    const UpdateReservation update = gate->reserveUpdate(UpdateOperationID::make());
    onMain([&] {
        EXPECT_FALSE(drafts->updateQuestion("during", owner));
        EXPECT_EQ(drafts->notice(), std::optional<std::string>(AssistantDraftModel::updateInProgressNotice));
        EXPECT_EQ(drafts->question(owner), "");
        bool discarded = false;
        // The callback is what lets the image go, so it may run only after the gate has accepted
        // the new question.
        EXPECT_FALSE(drafts->newQuestion(owner, [&] { discarded = true; }));
        EXPECT_FALSE(discarded) << "a refused new question keeps the image";
    });
    (void)update;
}

class AssistantDraftModelSmallGateTest : public AssistantDraftModelTest {
protected:
    // These limits leave room for a single editor. The gate is therefore full long before the
    // model reaches its own 32 or 16 places.
    AssistantDraftModelSmallGateTest() : AssistantDraftModelTest(ApplicationWorkGateLimits(128, 1, 64, 32)) {}
};

TEST_F(AssistantDraftModelSmallGateTest, AFullGateRefusesWithTheCapacityNoticeWhateverTheFallback) {
    onMain([&] {
        // This draft takes the only place. The image and the notes draft below belong to other
        // owners and would each need a further editor.
        ASSERT_TRUE(drafts->updateQuestion("one", chat()));
        EXPECT_FALSE(drafts->updateImage(chat(), UUID::random(), true));
        EXPECT_EQ(drafts->notice(), std::optional<std::string>(AssistantDraftModel::editorCapacityNotice));
        // Notes drafts draw on the same gate as questions, so the refusal and its notice are the
        // same.
        EXPECT_FALSE(drafts->openGenerated(request(chat()), "notes", 0));
        EXPECT_EQ(drafts->notice(), std::optional<std::string>(AssistantDraftModel::editorCapacityNotice));
    });
}

TEST_F(AssistantDraftModelTest, TheQuestionBindingAcknowledgesOnlyWhatTheDraftHeld) {
    const UUID image = UUID::random();
    const UUID other = UUID::random();
    // draftText, draftImage and attached describe what the draft holds; question and sentImage
    // describe what is sent. The last two fields are the expected binding.
    struct Row {
        const char* name;
        std::string draftText;
        std::optional<UUID> draftImage;
        bool attached;
        std::string question;
        std::optional<UUID> sentImage;
        bool acknowledges;
        bool updatesBaseline;
    };
    // updatesBaseline is true exactly where the sent text equals the draft's. A sent image is
    // acknowledged only if the draft holds that image, attached, and the text either matches or is
    // empty in the draft. So "What is this?" is acknowledged against an empty draft, but not
    // against "Typed", which would otherwise be lost.
    const std::vector<Row> rows = {
        {"another image", "Why?", image, true, "Why?", other, false, true},
        {"an image the draft does not hold", "Why?", std::nullopt, false, "Why?", image, false, true},
        {"no image, the draft's text", "Why?", std::nullopt, false, "Why?", std::nullopt, true, true},
        {"no image, another text", "Why?", std::nullopt, false, "How?", std::nullopt, false, false},
        {"the held image, not attached", "Why?", image, false, "Why?", image, false, true},
        {"the attached image with the draft's text", "Why?", image, true, "Why?", image, true, true},
        {"the attached image, another text, only the image unsent", "", image, true, "What is this?", image, true,
         false},
        {"the attached image, another text, typed text unsent", "Typed", image, true, "What is this?", image, false,
         false},
    };
    for (const Row& row : rows) {
        // A new owner for each row, so that no text or image is left over from the row before.
        const AssistantOwner owner = chat();
        onMain([&] {
            ASSERT_TRUE(drafts->updateQuestion(row.draftText, owner)); // opens the draft
            if (row.draftImage) {
                ASSERT_TRUE(drafts->updateImage(owner, row.draftImage, row.attached));
            }
            const std::optional<AssistantEditorBinding> binding =
                drafts->questionBinding(owner, row.question, row.sentImage);
            ASSERT_TRUE(binding.has_value()) << row.name;
            EXPECT_EQ(binding->acknowledges, row.acknowledges) << row.name;
            EXPECT_EQ(binding->updatesQuestionBaseline, row.updatesBaseline) << row.name;
        });
    }
    // Without a draft there is no binding at all, which differs from a binding that acknowledges
    // nothing.
    onMain([&] { EXPECT_FALSE(drafts->questionBinding(chat(), "Why?", std::nullopt).has_value()) << "no draft"; });
}

TEST_F(AssistantDraftModelTest, ANewQuestionEmptiesTheDraftAndLetsTheImageGoButKeepsItsCommand) {
    const AssistantOwner owner = chat();
    const ApplicationCommandID command = ApplicationCommandID::make();
    int discarded = 0;
    onMain([&] {
        ASSERT_TRUE(drafts->updateQuestion("Old", owner));
        ASSERT_TRUE(drafts->updateImage(owner, UUID::random(), true));
        drafts->markQuestionPending(owner, command, drafts->questionBinding(owner, "Old", std::nullopt));
        // Text and image both go, so the draft ends up clean, while the link to the command has to
        // survive.
        EXPECT_TRUE(drafts->newQuestion(owner, [&] { ++discarded; }));
        EXPECT_EQ(drafts->question(owner), "");
        EXPECT_FALSE(drafts->questionIsDirty(owner));
        EXPECT_TRUE(drafts->questionIsPending(owner)) << "the command in flight stays linked";
        EXPECT_TRUE(drafts->newQuestion(chat(), [&] { ++discarded; })) << "an owner without a draft";
    });
    // The callback ran for both owners, also for the one that had no draft.
    EXPECT_EQ(discarded, 2);
    // The first owner's editor stays open and clean. The owner without a draft did not get one
    // from asking for a new question.
    EXPECT_EQ(questionEditors(), Pair(1, 0));
    EXPECT_TRUE(gate->snapshot().activeLeaseIDs.empty()) << "the new question's root lease was returned";
}

TEST_F(AssistantDraftModelTest, AnAccountTransitionRefusesTypingSilently) {
    const AssistantOwner owner = chat();
    onMain([&] {
        ASSERT_TRUE(drafts->updateQuestion("Before", owner));
        drafts->beginAccountTransition();
        EXPECT_FALSE(drafts->updateQuestion("During", owner));
        // No notice here, unlike a refusal by the gate, which says why.
        EXPECT_FALSE(drafts->notice().has_value());
        EXPECT_EQ(drafts->question(owner), "Before");
        // Opening notes is refused as well during the transition, not just typing.
        EXPECT_FALSE(drafts->openGenerated(request(owner), "notes", 0));
        EXPECT_TRUE(drafts->updateImage(owner, UUID::random(), true)) << "images still work";
        EXPECT_TRUE(drafts->newQuestion(owner, [] {})) << "new questions still work";
        drafts->endAccountTransition();
        EXPECT_TRUE(drafts->updateQuestion("After", owner));
    });
}

TEST_F(AssistantDraftModelTest, OwnerDeletionAndAccountDrainCloseDraftsWithoutACommand) {
    const AssistantOwner kept = chat();
    const AssistantOwner closed = chat();
    const AssistantRequestIdentity keptNotes = request(kept);
    // Same owner as keptNotes, but with a save in flight, so that deleting the owner must treat
    // the two differently.
    const AssistantRequestIdentity savingNotes = request(kept);
    const ApplicationCommandID command = ApplicationCommandID::make();
    const ApplicationCommandID save = ApplicationCommandID::make();
    onMain([&] {
        ASSERT_TRUE(drafts->updateQuestion("Pending", kept));
        drafts->markQuestionPending(kept, command, std::nullopt);
        ASSERT_TRUE(drafts->updateQuestion("Gone", closed));
        ASSERT_TRUE(drafts->openGenerated(keptNotes, "a", 0));
        ASSERT_TRUE(drafts->openGenerated(savingNotes, "b", 0));
        drafts->markGeneratedPending(savingNotes, save);
        drafts->deletedOwner(closed);
        // Closes what has no command: keptNotes goes, while the pending question and the notes
        // being saved stay. Of the two questions only this owner's is left, hence the count of 1.
        drafts->deletedOwner(kept);
        EXPECT_EQ(drafts->question(closed), "");
        EXPECT_EQ(drafts->question(kept), "Pending") << "a draft with a command in flight stays";
        EXPECT_FALSE(drafts->generatedText(keptNotes).has_value());
        EXPECT_EQ(drafts->generatedText(savingNotes), std::optional<std::string>("b"));
        EXPECT_EQ(drafts->questionCount(), 1u);
        // Once the commands end, the account drain closes the rest.
        drafts->questionCommandEnded(kept, command);
        drafts->generatedCommandEnded(savingNotes, save);
        drafts->clearAfterAccountDrain();
        EXPECT_EQ(drafts->questionCount(), 0u);
        EXPECT_EQ(drafts->generatedCount(), 0u);
    });
    // Checked over all purposes: neither a question nor a notes editor may stay registered after
    // its draft has closed.
    EXPECT_TRUE(gate->snapshot().editorPresence.empty());
}

TEST_F(AssistantDraftModelTest, AnotherCommandsEndLeavesThePendingLink) {
    const AssistantOwner owner = chat();
    const ApplicationCommandID command = ApplicationCommandID::make();
    onMain([&] {
        ASSERT_TRUE(drafts->updateQuestion("Q", owner));
        drafts->markQuestionPending(owner, command, std::nullopt);
        // The id is compared, so the end of some other command cannot release a draft whose own
        // command still runs.
        drafts->questionCommandEnded(owner, ApplicationCommandID::make());
        EXPECT_TRUE(drafts->questionIsPending(owner));
        drafts->questionCommandEnded(owner, command);
        EXPECT_FALSE(drafts->questionIsPending(owner));
    });
}

// ---- Generated-notes drafts ----------------------------------------------------------

TEST_F(AssistantDraftModelTest, NotesDraftsOpenRefreshAndDiscard) {
    const AssistantRequestIdentity identity = request(chat());
    const ApplicationCommandID save = ApplicationCommandID::make();
    struct Row {
        const char* name;
        // The steps capture identity, save and the fixture by reference, so they may only run
        // while this test body does.
        std::function<bool()> step;
        bool returns;
        // No value means that no draft is open, which is not the same as an open draft with empty
        // text.
        std::optional<std::string> text;
        bool dirty;
    };
    // The rows run in order on one draft, each starting from the state the last one left. Opening
    // at revision 1 replaces "v0" with "v1", while revision 0 is then too old and revision 2 meets
    // a dirty draft. Editing back to "v1" is clean again, which shows that the ignored "v2" did
    // not become the baseline. A refresh that is not applied still returns true, because the draft
    // is open.
    const std::vector<Row> rows = {
        {"an edit before opening is refused silently", [&] { return drafts->updateGenerated("x", identity); }, false,
         std::nullopt, false},
        {"open on the saved notes", [&] { return drafts->openGenerated(identity, "v0", 0); }, true, "v0", false},
        {"opening again at the same revision changes nothing",
         [&] { return drafts->openGenerated(identity, "other", 0); }, true, "v0", false},
        {"newer saved notes refresh a clean draft", [&] { return drafts->openGenerated(identity, "v1", 1); }, true,
         "v1", false},
        {"an older revision does not go back", [&] { return drafts->openGenerated(identity, "v0", 0); }, true, "v1",
         false},
        {"an edit makes it dirty", [&] { return drafts->updateGenerated("mine", identity); }, true, "mine", true},
        {"a dirty draft is not refreshed", [&] { return drafts->openGenerated(identity, "v2", 2); }, true, "mine",
         true},
        {"editing back to the saved text is clean", [&] { return drafts->updateGenerated("v1", identity); }, true,
         "v1", false},
        {"a clean pending draft is not refreshed",
         [&] {
             // Marked first, so that revision 3 finds a draft that is clean but linked to a save.
             // Its text has to stay "v1".
             drafts->markGeneratedPending(identity, save);
             return drafts->openGenerated(identity, "v3", 3);
         },
         true, "v1", false},
        {"a pending draft is not discarded", [&] { return drafts->discardGenerated(identity); }, false, "v1", false},
        {"after the save ended it is",
         [&] {
             // The end must come before the discard; the row above shows the discard refused while
             // the save is pending.
             drafts->generatedCommandEnded(identity, save);
             return drafts->discardGenerated(identity);
         },
         true, std::nullopt, false},
        {"discarding nothing", [&] { return drafts->discardGenerated(identity); }, false, std::nullopt, false},
    };
    for (const Row& row : rows) {
        onMain([&] {
            // The step has to run before the two reads below, which look at the state it leaves.
            EXPECT_EQ(row.step(), row.returns) << row.name;
            EXPECT_EQ(drafts->generatedText(identity), row.text) << row.name;
            EXPECT_EQ(drafts->generatedIsDirty(identity), row.dirty) << row.name;
        });
        // The gate must show an editor exactly while the model has a text, so a missed
        // registration or removal fails at the row that caused it.
        EXPECT_EQ(notesEditors(), Pair(row.text ? 1 : 0, row.dirty ? 1 : 0)) << row.name;
    }
}

TEST_F(AssistantDraftModelTest, NotesAreLimitedTo65536Bytes) {
    const AssistantRequestIdentity identity = request(chat());
    onMain([&] {
        // Refused at opening, so no draft is left behind. The notice differs from the one for an
        // edit that grows too long, checked further down.
        EXPECT_FALSE(drafts->openGenerated(identity, std::string(65537, 'n'), 0));
        EXPECT_EQ(drafts->notice(), std::optional<std::string>(AssistantDraftModel::generatedTooLargeNotice));
        EXPECT_TRUE(drafts->openGenerated(identity, std::string(65536, 'n'), 0));
        // The successful open clears the notice of the refused one.
        EXPECT_FALSE(drafts->notice().has_value());
        EXPECT_FALSE(drafts->updateGenerated(std::string(65537, 'e'), identity));
        EXPECT_EQ(drafts->notice(), std::optional<std::string>(AssistantDraftModel::generatedTooLongNotice));
        // The refused edit left the earlier text whole; nothing was cut to fit.
        EXPECT_EQ(drafts->generatedText(identity), std::optional<std::string>(std::string(65536, 'n')));
        EXPECT_TRUE(drafts->updateGenerated(std::string(65536, 'e'), identity));
    });
}

TEST_F(AssistantDraftModelTest, NotesDraftsEvictTheOldestCleanIdleOneAndRefuseWhenNoneIs) {
    std::vector<AssistantRequestIdentity> identities;
    const AssistantOwner owner = chat();
    // All 16 belong to one owner: the capacity counts requests, not owners.
    for (int i = 0; i < 16; ++i) identities.push_back(request(owner));
    onMain([&] {
        for (const AssistantRequestIdentity& identity : identities) ASSERT_TRUE(drafts->openGenerated(identity, "n", 0));
        // The oldest is saving, the second is clean and idle: it gives way.
        drafts->markGeneratedPending(identities[0], ApplicationCommandID::make());
        EXPECT_TRUE(drafts->openGenerated(request(owner), "new", 0));
        EXPECT_TRUE(drafts->generatedText(identities[0]).has_value());
        EXPECT_FALSE(drafts->generatedText(identities[1]).has_value());
        EXPECT_TRUE(drafts->hasUnsavedGeneratedNotes()) << "a clean draft with a save in flight is unsaved";
        // Makes identities 2 to 15 dirty. With the first one saving, the draft opened as "new" is
        // the only one left that can give way.
        for (std::size_t i = 2; i < identities.size(); ++i) ASSERT_TRUE(drafts->updateGenerated("edit", identities[i]));
        // Only the newest is clean and idle now: it gives way to the next, which is then edited.
        const AssistantRequestIdentity newer = request(owner);
        EXPECT_TRUE(drafts->openGenerated(newer, "newer", 0));
        // Dirties the last clean draft, so that the next open finds none to evict and has to be
        // refused.
        ASSERT_TRUE(drafts->updateGenerated("edited", newer));
        EXPECT_FALSE(drafts->openGenerated(request(owner), "refused", 0));
        EXPECT_EQ(drafts->notice(), std::optional<std::string>(AssistantDraftModel::editorCapacityNotice));
        EXPECT_EQ(drafts->generatedCount(), 16u);
    });
    // 18 drafts were opened and two were evicted, so 16 editors remain if each eviction also
    // reached the gate.
    EXPECT_EQ(notesEditors().first, 16u);
}

TEST_F(AssistantDraftModelTest, TheNotesBindingAcknowledgesTheDraftsOwnText) {
    const AssistantRequestIdentity identity = request(chat());
    onMain([&] {
        EXPECT_FALSE(drafts->generatedBinding(identity, "x").has_value());
        ASSERT_TRUE(drafts->openGenerated(identity, "saved", 0));
        ASSERT_TRUE(drafts->updateGenerated("edited", identity));
        // Both bindings are made for the same draft and differ only in the text sent, so the text
        // alone decides whether it acknowledges.
        const std::optional<AssistantEditorBinding> same = drafts->generatedBinding(identity, "edited");
        const std::optional<AssistantEditorBinding> other = drafts->generatedBinding(identity, "something else");
        ASSERT_TRUE(same && other);
        EXPECT_TRUE(same->acknowledges);
        EXPECT_FALSE(other->acknowledges);
        // This flag belongs to questions and stays false for notes, even where the text matches.
        EXPECT_FALSE(same->updatesQuestionBaseline);
        // One edit since the draft was opened gives revision 1, and the binding records it.
        EXPECT_EQ(same->revision, 1u);
    });
}

} // namespace
} // namespace nimbra::workspacetest
