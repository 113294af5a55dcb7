// The notes draft model against the real work gate: opening at the size
// limit and at the draft cap, the gate's refusals, edits, discards, the
// resynchronisation rules, saves prepared and revoked, and the waiters.

#include "appcore/meeting/MeetingNotesDraftModel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "../MainTurn.hpp"
#include "application/workgate/CoordinatorError.hpp"

namespace nimbra {
namespace {

using Model = MeetingNotesDraftModel;

// The same n always gives an equal id, so a test can name a meeting again without keeping it.
// Bytes 14 and 15 hold n with the high byte first: 33 gives 0 and 33, 258 gives 1 and 2. Only
// those 16 bits count, so 65537 would collide with 1.
SessionID notesMeeting(unsigned n) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = 0x4e;
    bytes[14] = static_cast<std::uint8_t>(n >> 8);
    bytes[15] = static_cast<std::uint8_t>(n);
    return SessionID(UUID(bytes));
}

class MeetingNotesDraftModelTest : public ::testing::Test {
protected:
    // A failing ASSERT inside the step returns from the step's lambda only. Code after onMain in
    // the test still runs, so later steps must not rely on what the failed step should have set
    // up.
    template <class F>
    void onMain(F step) {
        testing::runOnMain(main_, std::move(step));
    }

    // The gate's dirty flag of the draft's editor; none when not registered.
    std::optional<bool> gateDirty(const SessionID& owner) const {
        // at() throws when the owner has no draft, so ask only about a meeting that is open.
        const auto& draft = model_->drafts().at(owner);
        for (const auto& editor : gate_->snapshot().editorPresence) {
            if (editor.id == draft.editor.id()) return editor.dirty;
        }
        // Kept apart from false: a check for a clean editor fails when the editor is missing from
        // the gate instead of passing by accident.
        return std::nullopt;
    }
    // Counts each registered editor, also those a test registers itself beside the model's.
    std::size_t editorsInGate() const { return gate_->snapshot().editorPresence.size(); }

    UpdateReservation reserveUpdate() { return gate_->reserveUpdate(UpdateOperationID(UUID::random())); }

    // Declaration order matters: the model is built from the executor and the gate, so both come
    // before it and are destroyed after it.
    ManualMainExecutor main_;
    std::shared_ptr<ApplicationWorkGate> gate_ = std::make_shared<ApplicationWorkGate>();
    // The cap of 32 drafts, on which the eviction test's numbers rest. It is lower than the gate's
    // own 64 editors, so either limit can be reached alone.
    std::shared_ptr<Model> model_ = Model::make(main_, gate_, 32);
    const SessionID meeting_ = notesMeeting(1);
};

TEST_F(MeetingNotesDraftModelTest, OpensSavedNotesUpToTheLimitAlsoForAnExistingDraft) {
    onMain([&] {
        const std::string atLimit(200'000, 'a');
        const std::string overLimit(200'001, 'a');
        const std::string tooLarge(Model::savedTooLargeNotice);

        // A refused open leaves no draft behind: text() gives null, and notice() has only the
        // admission notice to fall back on.
        EXPECT_FALSE(model_->open(meeting_, overLimit, 1));
        EXPECT_EQ(model_->admissionNotice(), tooLarge);
        EXPECT_EQ(model_->notice(meeting_), tooLarge); // no draft: the admission notice
        EXPECT_EQ(model_->text(meeting_), nullptr);

        ASSERT_TRUE(model_->open(meeting_, atLimit, 1));
        EXPECT_EQ(model_->admissionNotice(), std::nullopt);
        ASSERT_NE(model_->text(meeting_), nullptr);
        EXPECT_EQ(model_->text(meeting_)->size(), 200'000u);
        EXPECT_EQ(gateDirty(meeting_), false);

        // Having a draft does not exempt a meeting from the limit. The refusal comes before any
        // resynchronising, so the observed revision stays 1 although 2 was offered.
        EXPECT_FALSE(model_->open(meeting_, overLimit, 2));
        EXPECT_EQ(model_->admissionNotice(), tooLarge);
        EXPECT_EQ(model_->drafts().at(meeting_).observedSavedRevision, 1u);
        EXPECT_EQ(model_->text(meeting_)->size(), 200'000u);

        // The refused edit sets a notice on the draft itself, which notice() prefers to the
        // admission notice still standing from the refused open.
        EXPECT_FALSE(model_->update(overLimit, meeting_));
        EXPECT_EQ(model_->notice(meeting_), std::string(Model::textTooLargeNotice));
        EXPECT_EQ(model_->text(meeting_)->size(), 200'000u);
        EXPECT_TRUE(model_->update(std::string(199'999, 'a'), meeting_));
        EXPECT_EQ(model_->notice(meeting_), tooLarge); // the draft's own notice was cleared
    });
}

TEST_F(MeetingNotesDraftModelTest, AtTheCapEvictsTheEarliestOpenedCleanDraftOnly) {
    onMain([&] {
        for (unsigned n = 1; n <= 32; ++n) ASSERT_TRUE(model_->open(notesMeeting(n), "saved", 1));
        // Only the first and last opened stay clean; the one opened first is
        // evicted even after it was used most recently.
        for (unsigned n = 2; n <= 31; ++n) ASSERT_TRUE(model_->update("typed", notesMeeting(n)));
        // The detour over another text makes draft 1 the last one edited and still leaves it
        // clean, since its text equals the saved one again. Eviction by last use would pick draft
        // 32 instead.
        ASSERT_TRUE(model_->update("typed", notesMeeting(1)));
        ASSERT_TRUE(model_->update("saved", notesMeeting(1)));
        // Copied before the next open, because the draft that holds it is about to be evicted.
        const auto firstEditor = model_->drafts().at(notesMeeting(1)).editor;
        ASSERT_EQ(editorsInGate(), 32u);

        // Clean drafts are now 1 and 32, and 1 was opened earlier. Its editor must leave the gate
        // with it, or the gate would count 33.
        ASSERT_TRUE(model_->open(notesMeeting(33), "new", 4));
        EXPECT_EQ(model_->drafts().count(notesMeeting(1)), 0u);
        EXPECT_EQ(model_->drafts().size(), 32u);
        EXPECT_EQ(editorsInGate(), 32u);
        for (const auto& editor : gate_->snapshot().editorPresence) EXPECT_NE(editor.id, firstEditor.id());
        // Orders grow with each opening, so the newcomer stands behind the 31 drafts that remain.
        const auto newOrder = model_->drafts().at(notesMeeting(33)).order;
        for (const auto& [id, draft] : model_->drafts()) {
            if (id != notesMeeting(33)) {
                EXPECT_LT(draft.order, newOrder);
            }
        }

        // Now all but the 32nd (clean) are dirty; a saving draft is not
        // evicted either.
        ASSERT_TRUE(model_->update("typed", notesMeeting(33)));
        // A clean draft can be saved too. The pending save is what protects draft 32 here, as its
        // text alone would make it evictable.
        const auto save = model_->prepareSave(notesMeeting(32));
        EXPECT_FALSE(model_->open(notesMeeting(34), "other", 1));
        EXPECT_EQ(model_->admissionNotice(), std::string(Model::noEvictableDraftNotice));
        EXPECT_EQ(model_->drafts().size(), 32u);
        EXPECT_EQ(model_->drafts().count(notesMeeting(32)), 1u);

        // One of the 32 still opens and resynchronises.
        EXPECT_TRUE(model_->open(notesMeeting(2), "saved", 3));
        // Draft 2 is already among the 32, so no place is needed. It is dirty, yet the newer saved
        // revision is still noted.
        EXPECT_EQ(model_->drafts().at(notesMeeting(2)).observedSavedRevision, 3u);
        model_->revoke(save);
    });
}

TEST_F(MeetingNotesDraftModelTest, GateRefusalsOfOpenAndEditCarryTheirNotices) {
    onMain([&] {
        ASSERT_TRUE(model_->open(meeting_, "saved", 1));

        // The gate's own editor capacity (64) is used up by other editors.
        std::vector<ApplicationEditorRegistration> others;
        while (editorsInGate() < 64) others.push_back(gate_->registerEditor(ApplicationEditorPurpose::mode, false));
        EXPECT_FALSE(model_->open(notesMeeting(2), "other", 1));
        EXPECT_EQ(model_->admissionNotice(), std::string(Model::editorLimitNotice));
        // Frees the places again, so that the next refusals stem from the update and not from the
        // capacity.
        for (const auto& editor : others) gate_->unregisterEditor(editor, 0);

        const auto update = reserveUpdate();
        EXPECT_FALSE(model_->open(notesMeeting(2), "other", 1));
        EXPECT_EQ(model_->admissionNotice(), std::string(Model::openDuringUpdateNotice));
        EXPECT_FALSE(model_->update("typed", meeting_));
        EXPECT_EQ(model_->notice(meeting_), std::string(Model::editDuringUpdateNotice));
        EXPECT_EQ(*model_->text(meeting_), "saved");
        EXPECT_FALSE(model_->discard(meeting_));
        // A text equal to the draft is accepted without the gate and keeps the notice.
        EXPECT_TRUE(model_->update("saved", meeting_));
        EXPECT_EQ(model_->notice(meeting_), std::string(Model::editDuringUpdateNotice));
        // The reservation has to end first, or the edit below would be refused for the update and
        // not for the missing editor.
        gate_->cancelBeforeNativeHandoff(update);

        // The editor vanished from the gate: any other refusal.
        gate_->unregisterEditor(model_->drafts().at(meeting_).editor, model_->drafts().at(meeting_).revision);
        EXPECT_FALSE(model_->update("typed", meeting_));
        EXPECT_EQ(model_->notice(meeting_), std::string(Model::editRefusedNotice));
        // The refused text was not taken over: the draft still equals its saved text.
        EXPECT_FALSE(model_->isDirty(meeting_));
    });
}

TEST_F(MeetingNotesDraftModelTest, ResynchronisingAndDiscardingFollowTheSavedRevisions) {
    onMain([&] {
        ASSERT_TRUE(model_->open(meeting_, "v2", 2));
        // Stale: changes nothing.
        EXPECT_TRUE(model_->open(meeting_, "v1", 1));
        // Open returned true for the older revision because the draft is there to use, not because
        // the text was taken.
        EXPECT_EQ(*model_->text(meeting_), "v2");
        EXPECT_EQ(model_->drafts().at(meeting_).observedSavedRevision, 2u);
        // Newer, clean draft: takes the text.
        EXPECT_TRUE(model_->open(meeting_, "v3", 3));
        EXPECT_EQ(*model_->text(meeting_), "v3");
        EXPECT_EQ(model_->drafts().at(meeting_).savedRevision, 3u);

        ASSERT_TRUE(model_->update("mine", meeting_));
        EXPECT_EQ(gateDirty(meeting_), true);
        EXPECT_TRUE(model_->open(meeting_, "v4", 4));
        // A dirty draft keeps the typed text and the revision it was based on, 3. The newer saved
        // text is only put aside as observed.
        EXPECT_EQ(*model_->text(meeting_), "mine");
        EXPECT_EQ(model_->drafts().at(meeting_).savedRevision, 3u);
        EXPECT_EQ(model_->drafts().at(meeting_).observedSavedText, "v4");

        EXPECT_TRUE(model_->discard(meeting_));
        // Discarding goes to the latest observed text, v4, and not back to v3, on which the edit
        // began.
        EXPECT_EQ(*model_->text(meeting_), "v4");
        EXPECT_EQ(model_->drafts().at(meeting_).savedRevision, 4u);
        EXPECT_FALSE(model_->isDirty(meeting_));
        EXPECT_EQ(gateDirty(meeting_), false);

        // Typing back to the saved text is clean again.
        ASSERT_TRUE(model_->update("x", meeting_));
        ASSERT_TRUE(model_->update("v4", meeting_));
        // Dirtiness comes from comparing the texts, not from counting edits: two edits that end at
        // v4 leave the draft clean.
        EXPECT_EQ(gateDirty(meeting_), false);
        EXPECT_TRUE(model_->dirtyOwners().empty());
    });
}

TEST_F(MeetingNotesDraftModelTest, PreparedSavesAreExclusivePerDraftAndRevokedByQuit) {
    onMain([&] {
        EXPECT_THROW(model_->prepareSave(meeting_), CoordinatorError);
        ASSERT_TRUE(model_->open(meeting_, "saved", 1));
        ASSERT_TRUE(model_->update("typed", meeting_));
        // The call must throw. If it returns, ADD_FAILURE reports it, and the handler checks that
        // the code is the expected one.
        try {
            (void)model_->prepareRetry(meeting_);
            ADD_FAILURE() << "a retry needs an unresolved issue";
        } catch (const MeetingNotesWorkError& error) {
            EXPECT_EQ(error.code(), MeetingNotesWorkError::Code::invalidReconciliation);
        }

        // The save carries the text as it was when prepared and the saved revision it builds on.
        // Until it is claimed or revoked, the gate lists its identity as unclaimed.
        const auto save = model_->prepareSave(meeting_);
        EXPECT_EQ(save->text(), "typed");
        EXPECT_EQ(save->expectedSavedNotesRevision(), 1u);
        EXPECT_TRUE(model_->isSaving(meeting_));
        EXPECT_TRUE(model_->hasPendingSaves());
        EXPECT_EQ(gate_->snapshot().unclaimedPrimaryCommandIDs.count(save->identity()), 1u);
        try {
            (void)model_->prepareSave(meeting_);
            ADD_FAILURE() << "one prepared save per draft";
        } catch (const CoordinatorError& error) {
            EXPECT_EQ(error.code(), CoordinatorError::Code::busy);
        }
        // Editing goes on while the save is pending; discarding does not.
        EXPECT_TRUE(model_->update("typed more", meeting_));
        EXPECT_FALSE(model_->discard(meeting_));

        // Needs no handle to the save. It must also release what the gate holds for it, the
        // unclaimed command and the lease.
        model_->revokeUnclaimedSaves();
        EXPECT_FALSE(model_->isSaving(meeting_));
        EXPECT_TRUE(model_->preparedSaves().empty());
        EXPECT_TRUE(gate_->snapshot().unclaimedPrimaryCommandIDs.empty());
        EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
        // Revoking drops the save but not the typing: "typed more" still differs from "saved".
        EXPECT_TRUE(model_->isDirty(meeting_));
    });
}

TEST_F(MeetingNotesDraftModelTest, TheAccountTransitionRefusesEditsButNotSavesAndClearingForgetsEverything) {
    onMain([&] {
        ASSERT_TRUE(model_->open(meeting_, "saved", 1));
        ASSERT_TRUE(model_->open(notesMeeting(2), "other", 1));
        ASSERT_TRUE(model_->update("typed", meeting_));
        model_->setAccountTransition(true);
        EXPECT_FALSE(model_->open(notesMeeting(3), "x", 1));
        // Unlike the gate's refusals, those during an account transition leave no notice, neither
        // for the open nor for the edit.
        EXPECT_EQ(model_->admissionNotice(), std::nullopt);
        EXPECT_FALSE(model_->update("more", meeting_));
        EXPECT_EQ(model_->notice(meeting_), std::nullopt);
        EXPECT_FALSE(model_->discard(meeting_));

        const auto save = model_->prepareSave(meeting_);
        model_->clearAfterAccountDrain(); // a pending save: nothing changes
        EXPECT_EQ(model_->drafts().size(), 2u);
        model_->revoke(save);
        // With no save pending, clearing takes the dirty draft as well as the clean one and
        // unregisters both editors.
        model_->clearAfterAccountDrain();
        EXPECT_TRUE(model_->drafts().empty());
        EXPECT_EQ(editorsInGate(), 0u);
    });
}

TEST_F(MeetingNotesDraftModelTest, WaitersReturnAtOnceOrOnceWhenTheLastPendingSaveEnds) {
    int returned = 0;
    // The coroutine counts through a reference to returned, so each one started must have finished
    // before the test ends.
    const auto wait = [&]() -> boost::asio::awaitable<void> {
        co_await model_->waitForPendingSaves();
        ++returned;
    };
    // Nothing is pending yet, so this waiter passes straight through. As it is detached, an
    // exception in it would go unnoticed except for the missing count.
    boost::asio::co_spawn(main_.executor(), wait, boost::asio::detached);
    main_.runUntilIdle();
    EXPECT_EQ(returned, 1);

    // Held outside the steps, because the saves are prepared in one step and revoked in later
    // ones.
    std::shared_ptr<PreparedMeetingNotesSave> first;
    std::shared_ptr<PreparedMeetingNotesSave> second;
    onMain([&] {
        ASSERT_TRUE(model_->open(meeting_, "a", 1));
        ASSERT_TRUE(model_->open(notesMeeting(2), "b", 1));
        first = model_->prepareSave(meeting_);
        second = model_->prepareSave(notesMeeting(2));
    });
    boost::asio::co_spawn(main_.executor(), wait, boost::asio::detached);
    boost::asio::co_spawn(main_.executor(), wait, boost::asio::detached);
    // Lets both waiters reach their wait before a save is revoked. The count stays at 1, from the
    // first waiter alone.
    main_.runUntilIdle();
    EXPECT_EQ(returned, 1);
    onMain([&] { model_->revoke(first); });
    EXPECT_EQ(returned, 1); // one save still pending
    onMain([&] {
        model_->revoke(second);
        model_->revoke(second); // a second wake with nothing parked resumes nobody twice
    });
    // One early waiter and the two parked ones: the end of the last save wakes them all, each
    // once.
    EXPECT_EQ(returned, 3);
}

TEST(MeetingNotesIssueResolutionIntentTest, PreviewKeepsWholeCharactersWithin1024Bytes) {
    MeetingNotesIssueResolutionIntent intent;
    intent.text = std::string(1024, 'a');
    // Exactly at the limit nothing is cut, so no ellipsis is added.
    EXPECT_EQ(intent.preview(), intent.text);
    // A two-byte letter straddling the limit is left out whole.
    intent.text = std::string(1023, 'a') + "\u00e9" + "b";
    // The letter would take bytes 1024 and 1025, so the cut falls after 1023. The ellipsis comes
    // on top of the limit: its three bytes make 1026 in all.
    EXPECT_EQ(intent.preview(), std::string(1023, 'a') + "\u2026");
    // A letter and its combining accent form one character.
    intent.text = std::string(1022, 'a') + "e\u0301";
    // The e alone would fit as byte 1023, but its two-byte accent ends at 1025. Cutting between
    // them would show a different letter, so both go.
    EXPECT_EQ(intent.preview(), std::string(1022, 'a') + "\u2026");
}

} // namespace
} // namespace nimbra
