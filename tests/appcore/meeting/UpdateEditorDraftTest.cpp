/*
 * Checks how an editor draft and the store that keeps drafts behave against a real work gate that
 * lists the open editors. The first half is a table: a row gives a list of steps, the steps run in
 * order on a fresh draft and gate, and one test body compares the end state of both sides. The
 * second half works on a store with two meetings and covers look-up by key, freezing during an
 * account change, and removal of drafts. Drafts and gate are driven from inside a run on a
 * manually driven main executor. Many cases hinge on whether a draft is registered with the gate,
 * which depends on its edits, its saves and whether its editor is shown.
 */
#include "appcore/meeting/UpdateEditorDraftStore.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "../MainTurn.hpp"

namespace nimbra {
namespace {

using TitleDraft = UpdateEditorDraft<std::string>;
using GateCode = ApplicationWorkGateError::Code;

const std::string editRefused(TitleDraft::editRefusedNotice);
const std::string saveRefused(TitleDraft::saveRefusedNotice);
const std::string unconfirmed(TitleDraft::unconfirmedNotice);

// Builds a repeatable ID from the low 16 bits of n: 0x701 puts 0x07 in byte 14 and 0x01 in byte
// 15. Higher bits are dropped, so 0x10001 would give the same ID as 1.
UUID draftTestID(unsigned n) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = 0xd1;
    bytes[14] = static_cast<std::uint8_t>(n >> 8);
    bytes[15] = static_cast<std::uint8_t>(n);
    return UUID(bytes);
}

// The draft, its gate and the submissions the steps started.
struct DraftRun {
    std::shared_ptr<ApplicationWorkGate> gate;
    std::shared_ptr<TitleDraft> draft;
    std::vector<TitleDraft::Submission> submissions;
    std::optional<UpdateReservation> update;
    std::vector<bool> answers; // replace results and whether beginSave gave a submission

    // Finds the gate's entry by the ID of the draft's registration. The result is empty both when
    // the draft holds no registration and when it holds one that the gate no longer lists, so the
    // table test checks the registration separately.
    std::optional<ApplicationEditorPresence> presence() const {
        for (const auto& editor : gate->snapshot().editorPresence) {
            if (draft->registration() && editor.id == draft->registration()->id()) return editor;
        }
        return std::nullopt;
    }
};

using Step = std::function<void(DraftRun&)>;

// Records what replace returned, so a row can expect a refused edit as false in its answers.
Step edit(std::string value) {
    return [value](DraftRun& run) { run.answers.push_back(run.draft->replace(value)); };
}
// Records each attempt but keeps a submission only when one was given. The index that finish and
// acknowledge take therefore counts granted saves, not attempts: after save, save with the second
// refused, only index 0 exists.
Step save() {
    return [](DraftRun& run) {
        auto submission = run.draft->beginSave();
        run.answers.push_back(submission.has_value());
        if (submission) run.submissions.push_back(*submission);
    };
}
Step finish(std::size_t index, bool succeeded) {
    // The at() call throws when a row names a save that was never granted, so a wrong index fails
    // the row instead of reading past the end.
    return [=](DraftRun& run) { run.draft->finishSave(run.submissions.at(index), succeeded); };
}
// Calls acknowledge directly rather than through finishSave, which lets a row deliver the
// confirmation of an old save after a newer one has been confirmed.
Step acknowledge(std::size_t index) {
    return [=](DraftRun& run) { run.draft->acknowledge(run.submissions.at(index)); };
}
Step appear(std::string current) {
    return [current](DraftRun& run) { run.draft->appear(current); };
}
Step disappear() {
    return [](DraftRun& run) { run.draft->disappear(); };
}
Step reserveUpdate() {
    // The reservation is kept in the run because clearUpdate needs the same one to cancel it.
    return [](DraftRun& run) { run.update = run.gate->reserveUpdate(UpdateOperationID(draftTestID(0x700))); };
}
Step clearUpdate() {
    // Must follow reserveUpdate in a row, since it dereferences the stored reservation without
    // checking that there is one.
    return [](DraftRun& run) { run.gate->cancelBeforeNativeHandoff(*run.update); };
}
Step accountChange(bool changing) {
    return [changing](DraftRun& run) { run.draft->setAccountTransition(changing); };
}
// Another party drops the editor from the gate behind the draft's back.
Step gateForgetsEditor() {
    // Needs a registered draft, so an edit or a save has to come first. The draft keeps its
    // registration afterwards while the gate has none, and that is the mismatch gateLostEditor
    // describes.
    return [](DraftRun& run) { run.gate->unregisterEditor(*run.draft->registration(), run.draft->gateRevision()); };
}

// Filled by position in the table, so a field added in the middle shifts the values of the rows. A
// new field belongs at the end with a default, as gateLostEditor has.
struct DraftCase {
    const char* name;
    std::vector<Step> steps;
    // One entry for each edit or save step, in order. The other steps add nothing, so a row with
    // only appear expects an empty list.
    std::vector<bool> answers;
    std::string value;
    std::string baseline;
    std::optional<std::string> notice;
    bool registered;
    bool gateDirty; // read only when registered
    // In the rows a changed value and a granted save each add one, while a refused call, an edit
    // to the same value and the end of a save add none. Edit, save, edit thus ends at 3.
    std::uint64_t revision;
    // Not the same as value differing from baseline: after a failed save of the stored text both
    // are "Stored" and the draft still counts as dirty, because the outcome of that save is
    // unknown.
    bool dirty;
    bool gateLostEditor = false; // the gate no longer lists the draft's registration
};

class UpdateEditorDraftTableTest : public ::testing::TestWithParam<DraftCase> {};

// Runs the steps of one row and then compares the draft's own state with what the gate lists for
// it. Both sides are checked because an edit or a save has to leave them in agreement.
TEST_P(UpdateEditorDraftTableTest, EndsInTheExpectedState) {
    const DraftCase& row = GetParam();
    ManualMainExecutor main;
    testing::runOnMain(main, [&] {
        DraftRun run;
        run.gate = std::make_shared<ApplicationWorkGate>();
        run.draft = TitleDraft::make(main, "Stored", ApplicationEditorPurpose::meetingTitle, run.gate);
        for (const Step& step : row.steps) step(run);

        EXPECT_EQ(run.answers, row.answers);
        EXPECT_EQ(run.draft->value(), row.value);
        EXPECT_EQ(run.draft->baseline(), row.baseline);
        EXPECT_EQ(run.draft->notice(), row.notice);
        EXPECT_EQ(run.draft->revision(), row.revision);
        EXPECT_EQ(run.draft->isDirty(), row.dirty);
        EXPECT_EQ(run.draft->registration().has_value(), row.registered);
        const auto presence = run.presence();
        // A registration held by the draft normally means an entry in the gate. Only a row with
        // gateLostEditor set expects the draft to be registered and the gate to be empty.
        const bool listed = row.registered && !row.gateLostEditor;
        EXPECT_EQ(presence.has_value(), listed);
        if (presence) {
            EXPECT_EQ(presence->dirty, row.gateDirty);
            // The gate tracks its own revision, separate from the draft's revision() compared
            // above. The draft must hold the gate's latest one, as it is what gateForgetsEditor
            // passes to unregister.
            EXPECT_EQ(presence->revision, run.draft->gateRevision());
            EXPECT_EQ(presence->purpose, ApplicationEditorPurpose::meetingTitle);
        }
        // Only the draft's own editor is ever in the gate.
        EXPECT_EQ(run.gate->snapshot().editorPresence.size(), listed ? 1u : 0u);
    });
}

// Worked example, the row where 3 is acknowledged after 5: edits A and B give revisions 1 and 2,
// the first save takes 3 and fails, edit C gives 4 and the second save takes 5. Finishing that one
// makes C the baseline. Acknowledging submission 0 then changes nothing, so the baseline does not
// fall back to B.
INSTANTIATE_TEST_SUITE_P(
    Sequences, UpdateEditorDraftTableTest,
    ::testing::Values(
        DraftCase{"untouched draft stays out of the gate", {appear("Stored")}, {}, "Stored", "Stored",
                  std::nullopt, false, false, 0, false},
        DraftCase{"edit registers dirty", {edit("New")}, {true}, "New", "Stored", std::nullopt, true, true, 1, true},
        DraftCase{"typing the stored text back is clean in the gate but stays registered while shown",
                  {appear("Stored"), edit("New"), edit("Stored")}, {true, true}, "Stored", "Stored", std::nullopt,
                  true, false, 2, false},
        DraftCase{"hiding a clean registered draft unregisters it",
                  {appear("Stored"), edit("New"), edit("Stored"), disappear()}, {true, true}, "Stored", "Stored",
                  std::nullopt, false, false, 2, false},
        DraftCase{"the same value is accepted without a revision", {edit("Stored")}, {true}, "Stored", "Stored",
                  std::nullopt, false, false, 0, false},
        DraftCase{"a second save while one runs gives nothing and changes nothing", {edit("New"), save(), save()},
                  {true, true, false}, "New", "Stored", std::nullopt, true, true, 2, true},
        DraftCase{"an acknowledged save with no editor shown releases the draft",
                  {edit("New"), save(), finish(0, true)}, {true, true}, "New", "New", std::nullopt, false, false, 2,
                  false},
        DraftCase{"an acknowledged save while shown stays registered clean",
                  {appear("Stored"), edit("New"), save(), finish(0, true)}, {true, true}, "New", "New", std::nullopt,
                  true, false, 2, false},
        DraftCase{"a failed save of the stored value leaves the draft dirty", {save(), finish(0, false)}, {true},
                  "Stored", "Stored", unconfirmed, true, true, 1, true},
        DraftCase{"only a later acknowledged save clears a failed one",
                  {save(), finish(0, false), save(), finish(1, true)}, {true, true}, "Stored", "Stored", std::nullopt,
                  false, false, 2, false},
        DraftCase{"a finish of a save already finished is ignored",
                  {edit("New"), save(), finish(0, true), finish(0, false)}, {true, true}, "New", "New", std::nullopt,
                  false, false, 2, false},
        DraftCase{"typing during a save keeps the draft dirty after the acknowledgement",
                  {edit("New"), save(), edit("Newer"), finish(0, true)}, {true, true, true}, "Newer", "New",
                  std::nullopt, true, true, 3, true},
        DraftCase{"an acknowledgement of 3 after 5 is ignored",
                  {edit("A"), edit("B"), save(), finish(0, false), edit("C"), save(), finish(1, true),
                   acknowledge(0)},
                  {true, true, true, true, true}, "C", "C", std::nullopt, false, false, 5, false},
        DraftCase{"appear on a dirty draft keeps the user's value", {edit("New"), appear("Elsewhere")}, {true}, "New",
                  "Stored", std::nullopt, true, true, 1, true},
        DraftCase{"appear on a clean draft adopts the stored value", {appear("Elsewhere")}, {}, "Elsewhere",
                  "Elsewhere", std::nullopt, false, false, 0, false},
        DraftCase{"an update reservation refuses the first edit", {reserveUpdate(), edit("New")}, {false}, "Stored",
                  "Stored", editRefused, false, false, 0, false},
        DraftCase{"an update reservation refuses an edit of a registered draft",
                  {appear("Stored"), edit("New"), edit("Stored"), reserveUpdate(), edit("Other")},
                  {true, true, false}, "Stored", "Stored", editRefused, true, false, 2, false},
        DraftCase{"an update reservation refuses a save start", {reserveUpdate(), save()}, {false}, "Stored",
                  "Stored", saveRefused, false, false, 0, false},
        DraftCase{"an accepted edit after the update clears the notice",
                  {reserveUpdate(), edit("New"), clearUpdate(), edit("New")}, {false, true}, "New", "Stored",
                  std::nullopt, true, true, 1, true},
        DraftCase{"the account change refuses edits and saves without a notice",
                  {accountChange(true), edit("New"), save()}, {false, false}, "Stored", "Stored", std::nullopt,
                  false, false, 0, false},
        DraftCase{"an acknowledgement the gate refuses leaves the save uncertain",
                  {edit("New"), save(), gateForgetsEditor(), finish(0, true)}, {true, true}, "New", "Stored",
                  unconfirmed, true, false, 2, true, true}),
    [](const ::testing::TestParamInfo<DraftCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in these names and requires them
        // to be unique. "edit registers dirty" becomes "edit_registers_dirty", so two rows whose
        // names differ only in punctuation would clash.
        std::string name;
        // The cast matters because std::isalnum is undefined for negative values, which a plain
        // char can hold.
        for (const char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

class UpdateEditorDraftStoreTest : public ::testing::Test {
protected:
    std::size_t editorsInGate() const { return gate_->snapshot().editorPresence.size(); }

    ManualMainExecutor main_;
    std::shared_ptr<ApplicationWorkGate> gate_ = std::make_shared<ApplicationWorkGate>();
    // Built from main_ and gate_, so it has to stay declared after them: members are initialised
    // in declaration order.
    UpdateEditorDraftStore store_{main_, gate_};
    const SessionID meetingA_{draftTestID(0xA)};
    const SessionID meetingB_{draftTestID(0xB)};
};

// The IDs are parsed from lower-case text and expected in upper case, so the letter case of a key
// does not depend on how the ID was written.
TEST_F(UpdateEditorDraftStoreTest, KeysNameTheMeetingAndSegmentInUpperCase) {
    const SessionID meeting{UUID::parse("6f1c2b3a-0d4e-4f5a-9b8c-7d6e5f4a3b2c").value()};
    const SegmentID segment{UUID::parse("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d").value()};
    EXPECT_EQ(UpdateEditorDraftStore::meetingTitleKey(meeting), "meeting-title-6F1C2B3A-0D4E-4F5A-9B8C-7D6E5F4A3B2C");
    EXPECT_EQ(UpdateEditorDraftStore::correctionKey(meeting, segment),
              "correction-6F1C2B3A-0D4E-4F5A-9B8C-7D6E5F4A3B2C-A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D");
    EXPECT_EQ(UpdateEditorDraftStore::keyboardShortcutsKey(), "keyboard-shortcuts");
}

TEST_F(UpdateEditorDraftStoreTest, ALookUpReusesADraftOfTheSameTypeAndReplacesOneOfAnother) {
    testing::runOnMain(main_, [&] {
        const auto key = UpdateEditorDraftStore::meetingTitleKey(meetingA_);
        auto first = store_.draft<std::string>(key, meetingA_, "Title", ApplicationEditorPurpose::meetingTitle);
        ASSERT_TRUE(first->replace("Edited"));
        // The key and type match the existing draft, so the initial value "Ignored" is not used
        // and the unsaved "Edited" survives the look-up.
        auto again = store_.draft<std::string>(key, meetingA_, "Ignored", ApplicationEditorPurpose::meetingTitle);
        EXPECT_EQ(again, first);
        EXPECT_EQ(again->value(), "Edited");

        // Same key, different value type: the old draft cannot serve, so a new one takes its entry
        // even though the old one holds an unsaved edit. The entry's session ID is replaced along
        // with it.
        auto shortcuts = store_.draft<KeyboardShortcutConfiguration>(
            key, std::nullopt, KeyboardShortcutConfiguration::defaults(), ApplicationEditorPurpose::shortcuts);
        EXPECT_EQ(shortcuts->value(), KeyboardShortcutConfiguration::defaults());
        ASSERT_EQ(store_.drafts().size(), 1u);
        EXPECT_EQ(store_.drafts().at(key).draft, shortcuts);
        EXPECT_EQ(store_.drafts().at(key).sessionID, std::nullopt);
    });
}

TEST_F(UpdateEditorDraftStoreTest, TheAccountTransitionFreezesEveryDraftAndNewOnes) {
    testing::runOnMain(main_, [&] {
        auto title = store_.draft<std::string>(UpdateEditorDraftStore::meetingTitleKey(meetingA_), meetingA_, "T",
                                               ApplicationEditorPurpose::meetingTitle);
        auto shortcuts = store_.draft<KeyboardShortcutConfiguration>(
            UpdateEditorDraftStore::keyboardShortcutsKey(), std::nullopt, KeyboardShortcutConfiguration::defaults(),
            ApplicationEditorPurpose::shortcuts);
        store_.beginAccountTransition();
        EXPECT_FALSE(title->replace("Other"));
        EXPECT_FALSE(shortcuts->beginSave());
        // Created while the transition is running, so the store has to pass the frozen state on to
        // a draft that did not exist when the transition began.
        auto created = store_.draft<std::string>(UpdateEditorDraftStore::meetingTitleKey(meetingB_), meetingB_, "U",
                                                 ApplicationEditorPurpose::meetingTitle);
        EXPECT_TRUE(created->accountChanging());
        EXPECT_FALSE(created->replace("Other"));
        // The refusal during an account change is silent, unlike one caused by an update
        // reservation, which leaves a notice.
        EXPECT_EQ(title->notice(), std::nullopt);

        store_.endAccountTransition();
        EXPECT_TRUE(title->replace("Other"));
        EXPECT_TRUE(created->replace("Other"));
        EXPECT_TRUE(store_.hasDirtyDrafts());
    });
}

TEST_F(UpdateEditorDraftStoreTest, ClearingWithOneDirtyDraftFailsAndLeavesEveryEntry) {
    testing::runOnMain(main_, [&] {
        auto clean = store_.draft<std::string>(UpdateEditorDraftStore::meetingTitleKey(meetingA_), meetingA_, "T",
                                               ApplicationEditorPurpose::meetingTitle);
        // Marks the draft as shown. That keeps it registered after its text is typed back, so the
        // test has a clean draft that the gate still lists.
        clean->appear("T");
        ASSERT_TRUE(clean->replace("X"));
        ASSERT_TRUE(clean->replace("T")); // registered, clean
        auto dirty = store_.draft<std::string>(UpdateEditorDraftStore::meetingTitleKey(meetingB_), meetingB_, "U",
                                               ApplicationEditorPurpose::meetingTitle);
        ASSERT_TRUE(dirty->replace("V"));

        try {
            store_.clearAfterAccountDrain();
            ADD_FAILURE() << "a dirty draft must refuse the clear";
        } catch (const ApplicationWorkGateError& error) {
            EXPECT_EQ(error.code(), GateCode::editorRevisionConflict);
        }
        // All or nothing: the clean draft could have been retired, but it too stays in the store
        // and in the gate when another draft is dirty.
        EXPECT_EQ(store_.drafts().size(), 2u);
        EXPECT_FALSE(clean->retired());
        EXPECT_EQ(editorsInGate(), 2u);

        // Typing the stored text back makes the draft clean, which is all the second attempt needs
        // in order to succeed.
        ASSERT_TRUE(dirty->replace("U"));
        store_.clearAfterAccountDrain();
        EXPECT_TRUE(store_.drafts().empty());
        EXPECT_TRUE(clean->retired());
        EXPECT_TRUE(dirty->retired());
        EXPECT_EQ(editorsInGate(), 0u);
        // The local pointers keep the drafts alive after the store has dropped them, as an open
        // editor might. A late edit through such a pointer must be refused.
        EXPECT_FALSE(clean->replace("After")); // retired for good
    });
}

TEST_F(UpdateEditorDraftStoreTest, DeletingAMeetingRetiresOnlyItsDrafts) {
    testing::runOnMain(main_, [&] {
        auto titleA = store_.draft<std::string>(UpdateEditorDraftStore::meetingTitleKey(meetingA_), meetingA_, "A",
                                                ApplicationEditorPurpose::meetingTitle);
        auto correctionA1 = store_.draft<std::string>(
            UpdateEditorDraftStore::correctionKey(meetingA_, SegmentID(draftTestID(1))), meetingA_, "one",
            ApplicationEditorPurpose::transcriptCorrection);
        auto correctionA2 = store_.draft<std::string>(
            UpdateEditorDraftStore::correctionKey(meetingA_, SegmentID(draftTestID(2))), meetingA_, "two",
            ApplicationEditorPurpose::transcriptCorrection);
        auto titleB = store_.draft<std::string>(UpdateEditorDraftStore::meetingTitleKey(meetingB_), meetingB_, "B",
                                                ApplicationEditorPurpose::meetingTitle);
        auto shortcuts = store_.draft<KeyboardShortcutConfiguration>(
            UpdateEditorDraftStore::keyboardShortcutsKey(), std::nullopt, KeyboardShortcutConfiguration::defaults(),
            ApplicationEditorPurpose::shortcuts);
        // Each draft is edited because an untouched one does not register. With the shortcuts
        // changed below, the gate lists five editors.
        for (const auto& draft : {titleA, correctionA1, correctionA2, titleB}) ASSERT_TRUE(draft->replace("edited"));
        auto config = KeyboardShortcutConfiguration::defaults();
        // Dropping one binding gives a configuration that differs from the defaults, since
        // replacing a value with an equal one would not register the draft.
        config.bindings.pop_back();
        ASSERT_TRUE(shortcuts->replace(config));
        ASSERT_EQ(editorsInGate(), 5u);

        // Unsaved edits do not block this call, in contrast to clearAfterAccountDrain: the
        // meeting's three dirty drafts are retired, leaving the other title and the shortcuts,
        // which belong to no meeting.
        store_.deletedSession(meetingA_);

        EXPECT_TRUE(titleA->retired());
        EXPECT_TRUE(correctionA1->retired());
        EXPECT_TRUE(correctionA2->retired());
        EXPECT_FALSE(titleB->retired());
        EXPECT_FALSE(shortcuts->retired());
        EXPECT_EQ(store_.drafts().size(), 2u);
        EXPECT_EQ(editorsInGate(), 2u);
        EXPECT_TRUE(titleB->isDirty());
        EXPECT_TRUE(store_.hasDirtyDrafts());
    });
}

TEST_F(UpdateEditorDraftStoreTest, ARetireTheGateRefusesStopsAndKeepsTheRest) {
    testing::runOnMain(main_, [&] {
        auto title = store_.draft<std::string>(UpdateEditorDraftStore::meetingTitleKey(meetingA_), meetingA_, "A",
                                               ApplicationEditorPurpose::meetingTitle);
        auto correction = store_.draft<std::string>(
            UpdateEditorDraftStore::correctionKey(meetingA_, SegmentID(draftTestID(1))), meetingA_, "one",
            ApplicationEditorPurpose::transcriptCorrection);
        // Both drafts are shown, edited and typed back, so they are clean but registered. Retiring
        // them then has to go through the gate, which is where the refusal comes from.
        title->appear("A");
        correction->appear("one");
        ASSERT_TRUE(title->replace("x"));
        ASSERT_TRUE(title->replace("A"));
        ASSERT_TRUE(correction->replace("x"));
        ASSERT_TRUE(correction->replace("one"));
        const auto update = gate_->reserveUpdate(UpdateOperationID(draftTestID(0x701)));

        // The gate refuses while the update is reserved, and the error reaches the caller with
        // both drafts still stored and listed.
        EXPECT_THROW(store_.deletedSession(meetingA_), ApplicationWorkGateError);
        EXPECT_EQ(store_.drafts().size(), 2u);
        EXPECT_EQ(editorsInGate(), 2u);

        gate_->cancelBeforeNativeHandoff(update);
        // The same call succeeds once the reservation is cancelled, so the failed attempt left
        // nothing behind that prevents a retry.
        store_.deletedSession(meetingA_);
        EXPECT_TRUE(store_.drafts().empty());
        EXPECT_EQ(editorsInGate(), 0u);
    });
}

} // namespace
} // namespace nimbra
