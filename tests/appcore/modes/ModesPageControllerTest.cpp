// The AI Modes page's gestures over the real mode library model and store on
// the workspace server: navigation at once or after the discard
// confirmation, "Keep editing", confirmations gone stale, deletion, reload,
// saves, and the "Add files" chooser (cancelled, page gone while open, a
// file chosen and read by the real reader).

#include "appcore/modes/ModesPageController.hpp"

#include "adapters/documents/DocumentTestSupport.hpp"
#include "adapters/documents/NativeModeDocumentReader.hpp"
#include "appcore/modes/ModeDocumentPreviewPolicy.hpp"
#include "appcore/modes/ModeLibraryModelTestSupport.hpp"

namespace nimbra::clienttest::modespagecontrollertest {
namespace {

using namespace modelibrarytest;
using Action = ModesPageController::EditorAction;

// Answers when the test says; a cancelled page token answers none.
struct FakeChooser {
    // Goes up as the port is invoked, before the coroutine suspends, so a test can compare it
    // around a press and prove whether a chooser opened.
    int calls = 0;
    // A copy of the shot the coroutine is waiting on. Resuming this copy is what wakes the
    // coroutine, so it is the test's only handle on an open chooser.
    std::optional<OneShot<std::optional<URL>>> pending;

    // The lambda keeps a pointer to this object, so the chooser must outlive any page holding the
    // port.
    ModeDocumentChooser port() {
        return [this](CancellationToken token) -> boost::asio::awaitable<std::optional<URL>> {
            ++calls;
            OneShot<std::optional<URL>> shot(token);
            // Stored before the wait begins, because the test can reach the suspended coroutine
            // only through `pending`. A later call replaces the earlier shot.
            pending = shot;
            co_return co_await shot.wait();
        };
    }
    // Empties `pending` before resuming, so code that runs during the resume already sees no open
    // chooser and a second answer does nothing.
    void answer(std::optional<URL> url) {
        if (pending) std::exchange(pending, std::nullopt)->resume(std::move(url));
    }
};

// Puts a real page controller and the real document reader on top of the model fixture. Page and
// model are used inside onMain, and values come back out through locals captured by reference.
class ModesPageControllerTest : public ModeLibraryModelTest {
public:
    // The order matters: the page takes `model_`, so the model has to exist and be initialized
    // first.
    void SetUp() override {
        makeModel(std::make_shared<NativeModeDocumentReader>(documenttest::testHooks()));
        initialize();
        onMain([&] { page_ = std::make_unique<ModesPageController>(main_, model_, chooser_.port()); });
    }
    // Destroys the page inside onMain. Left to the `unique_ptr` destructor, it would be destroyed
    // outside the main executor.
    void TearDown() override { closePage(); }

    // May run more than once: resetting an empty pointer does nothing, so a test can close the
    // page itself before TearDown does.
    void closePage() {
        onMain([&] { page_.reset(); });
    }
    // Needs a loaded library, and `at` throws for an index past the end. Some tests call this from
    // inside onMain, so onMain has to accept nested calls.
    UUID modeAt(std::size_t index) {
        std::optional<UUID> id;
        onMain([&] { id = model_->library()->modes.at(index).id; });
        return *id;
    }
    // Selects saved mode `index` and types into its instructions.
    void editMode(std::size_t index, const std::string& text = "Changed.") {
        const UUID id = modeAt(index);
        onMain([&] {
            // The select runs at once only if the editor has no unsaved changes. With a dirty
            // draft it would merely raise the question, and the text would land in the mode
            // selected before. `text` must also differ from the saved instructions, or the
            // assertion below fails.
            page_->request(Action::select(id));
            model_->updateDraftInstructions(text);
            ASSERT_TRUE(model_->hasUnsavedChanges());
        });
    }
    // An empty result means General is selected, since General has no mode id.
    std::optional<UUID> selected() {
        std::optional<UUID> id;
        onMain([&] { id = model_->selectedModeID(); });
        return id;
    }
    ApplicationWorkGateSnapshot gate() { return gate_->snapshot(); }
    // Runs the main executor until `done` holds there, waiting for the
    // client's thread meanwhile.
    bool until(const std::function<bool()>& done) {
        // The deadline turns a condition that never comes true into a false result and a failed
        // expectation instead of a hung test run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (true) {
            bool holds = false;
            onMain([&] { holds = done(); });
            // Checked before the deadline, so a condition that came true during the last slice
            // still counts as success.
            if (holds) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // The predicate never holds, so this call runs main work for its 2 ms limit and then
            // returns to check `done` again.
            main_.runUntil([] { return false; }, std::chrono::milliseconds(2));
        }
    }
    // Tells only that no save, load or import is running, not that one succeeded or even began.
    // That is why tests check the repository counters after it.
    bool settles() {
        return until([&] { return !model_->isSaving() && !model_->isLoading() && !model_->isImporting(); });
    }

    FakeChooser chooser_;
    // Declared after `chooser_`, so it is destroyed first and the port's pointer stays valid for
    // the page's whole life.
    std::unique_ptr<ModesPageController> page_;
    documenttest::TempDirectory files_;
};

TEST_F(ModesPageControllerTest, WithoutUnsavedChangesActionsRunAtOnceAndTheSelectedRowDoesNothing) {
    const UUID first = modeAt(0);
    onMain([&] {
        page_->request(Action::select(std::nullopt)); // General, already selected
        EXPECT_FALSE(page_->pendingEditorAction());
        page_->request(Action::select(first));
        EXPECT_FALSE(page_->confirmDiscard());
        EXPECT_FALSE(page_->pendingEditorAction());
        EXPECT_EQ(model_->selectedModeID(), first);
        // Without a template the draft gets the default name and becomes the selection at once,
        // though the library does not hold it yet.
        page_->request(Action::create(std::nullopt));
        ASSERT_TRUE(model_->draft());
        EXPECT_EQ(model_->draft()->name, "New mode");
        EXPECT_FALSE(model_->selectedIsSaved());
    });
}

TEST_F(ModesPageControllerTest, UnsavedChangesAskFirstAndKeepEditingChangesNothing) {
    editMode(0);
    const UUID second = modeAt(1);
    onMain([&] {
        // The row already selected never asks, even with unsaved changes.
        page_->request(Action::select(model_->selectedModeID()));
        EXPECT_FALSE(page_->confirmDiscard());

        page_->request(Action::select(second));
        EXPECT_TRUE(page_->confirmDiscard());
        // While the question is open, the action is only parked here; the editor keeps its
        // selection and draft until an answer comes.
        EXPECT_EQ(page_->pendingEditorAction(), Action::select(second));
        page_->keepEditing();
        EXPECT_FALSE(page_->confirmDiscard());
        EXPECT_FALSE(page_->pendingEditorAction());
        // Action and intent both have to go. If either stayed, the late discard further down could
        // still find something to act on.
        EXPECT_FALSE(page_->pendingEditorIntent());
        EXPECT_EQ(model_->draft()->instructions, "Changed.");
        EXPECT_NE(model_->selectedModeID(), second);
        // A later discard has nothing to carry out.
        page_->performPendingAction(true);
        EXPECT_NE(model_->selectedModeID(), second);

        // "New mode" and the copy items go through the same question.
        page_->request(Action::create(second));
        EXPECT_TRUE(page_->confirmDiscard());
        // The discard drops the text typed into the first mode, then the create runs and copies
        // the instructions of the mode at index 1.
        page_->performPendingAction(true);
        ASSERT_TRUE(model_->draft());
        EXPECT_FALSE(model_->selectedIsSaved());
        EXPECT_EQ(model_->draft()->instructions, model_->library()->modes.at(1).instructions);
    });
}

TEST_F(ModesPageControllerTest, DiscardAfterTheEditorChangedBehindTheQuestionDoesNothing) {
    const struct {
        const char* name;
        std::function<void(ModeLibraryModel&)> change;
    } rows[] = {
        {"draft edited", [](ModeLibraryModel& m) { m.updateDraftInstructions("Edited again."); }},
        {"draft renamed", [](ModeLibraryModel& m) { m.updateDraftName("Renamed"); }},
        {"draft discarded", [](ModeLibraryModel& m) { m.discardDraft(); }},
    };
    // Each change makes the editor differ from what the question was asked about. The last row
    // leaves nothing unsaved, yet the parked action is still dropped.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        editMode(0, std::string("Changed by ") + row.name);
        const UUID before = *selected();
        const UUID other = modeAt(2);
        onMain([&] {
            page_->request(Action::select(other));
            ASSERT_TRUE(page_->confirmDiscard());
            row.change(*model_);
            // The answer closes the question either way, but the select is carried out only if the
            // editor is still as it was when asked.
            page_->performPendingAction(true);
            EXPECT_FALSE(page_->confirmDiscard());
            EXPECT_FALSE(page_->pendingEditorAction());
            EXPECT_EQ(model_->selectedModeID(), before);
            // Back to a clean editor for the next row.
            model_->discardDraft();
            // Works only after the discard above: with unsaved changes left, this select would ask
            // instead of moving to General.
            page_->request(Action::select(std::nullopt));
        });
    }
}

TEST_F(ModesPageControllerTest, DeleteNamesTheModeAndDeletesOnlyWhileTheSnapshotHolds) {
    const UUID target = modeAt(1);
    onMain([&] {
        page_->requestDelete(); // General: no draft to name
        // With no draft to take a name from, the dialog falls back to this wording.
        EXPECT_EQ(page_->deleteName(), "this mode");
        page_->cancelDelete();
        EXPECT_FALSE(page_->confirmDelete());
        EXPECT_FALSE(page_->deleteIntent());

        page_->request(Action::select(target));
        page_->requestDelete();
        EXPECT_TRUE(page_->confirmDelete());
        EXPECT_EQ(page_->deleteName(), model_->draft()->name);
        // The editor moves to another mode before the answer: nothing goes.
        page_->request(Action::select(std::nullopt));
        // The intent recorded for `target` no longer matches the editor, so confirming clears it
        // and starts no save.
        page_->confirmDeletion();
        EXPECT_FALSE(page_->deleteIntent());
    });
    EXPECT_TRUE(settles());
    // Read after settling, so that a deletion started by mistake would have had time to show up in
    // the count.
    EXPECT_EQ(repository_->saves(), 0);

    onMain([&] {
        page_->request(Action::select(target));
        page_->requestDelete();
        page_->confirmDeletion();
    });
    EXPECT_TRUE(settles());
    // A deletion reaches the repository as one save of the library without the mode.
    EXPECT_EQ(repository_->saves(), 1);
    for (const auto& mode : storedLibrary().modes)
        EXPECT_NE(mode.id, target);
    // The lease taken for the deletion must be back once the save ends.
    EXPECT_TRUE(gate().activeLeaseIDs.empty());
}

TEST_F(ModesPageControllerTest, DeleteRefusedByTheGateDeletesNothing) {
    const UUID target = modeAt(1);
    onMain([&] {
        page_->request(Action::select(target));
        page_->requestDelete();
    });
    // A software update takes the gate between the question and the answer.
    const UpdateReservation reservation = gate_->reserveUpdate(UpdateOperationID::make());
    // The question was raised while the gate was free, so the refusal has to happen here, at the
    // answer, and shows as a notice.
    onMain([&] { page_->confirmDeletion(); });
    EXPECT_TRUE(settles());
    EXPECT_EQ(repository_->saves(), 0);
    onMain([&] { EXPECT_EQ(model_->notice(), std::string(ModeLibraryModel::updatePreparingNotice)); });
    // Gives the reservation back before the fixture is torn down.
    gate_->cancelBeforeNativeHandoff(reservation);
}

TEST_F(ModesPageControllerTest, ReloadAtOnceOrAfterDiscardingTheDraft) {
    // Setup may already have loaded the library, so later counts are relative to this one.
    const int loadsBefore = repository_->loads();
    onMain([&] { page_->request(Action::reload()); });
    EXPECT_TRUE(settles());
    EXPECT_EQ(repository_->loads(), loadsBefore + 1);

    editMode(0);
    onMain([&] {
        page_->request(Action::reload());
        EXPECT_TRUE(page_->confirmDiscard());
        // One answer does two things: it drops the draft, then starts the load that was held back.
        page_->performPendingAction(true);
    });
    EXPECT_TRUE(settles());
    EXPECT_EQ(repository_->loads(), loadsBefore + 2);
    onMain([&] { EXPECT_FALSE(model_->hasUnsavedChanges()); });
}

TEST_F(ModesPageControllerTest, SavesAndSaveAndUse) {
    editMode(0, "Saved through the page.");
    const UUID id = *selected();
    onMain([&] { page_->saveSelected(); });
    EXPECT_TRUE(settles());
    EXPECT_EQ(storedLibrary().modes.at(0).instructions, "Saved through the page.");
    // A plain save stores the text but leaves the active mode alone.
    EXPECT_NE(storedLibrary().activeModeID, id);
    // The draft has no unsaved changes by now, and the mode must still become active.
    onMain([&] { page_->saveAndUseSelected(); });
    EXPECT_TRUE(settles());
    EXPECT_EQ(storedLibrary().activeModeID, id);
    onMain([&] {
        EXPECT_EQ(model_->notice(), model_->draft()->name + std::string(ModeLibraryModel::savedAndActiveSuffix));
        page_->dismissNotice();
        EXPECT_FALSE(model_->notice());
    });
}

TEST_F(ModesPageControllerTest, AChooserThatEndsWithoutAFileLeavesNoAdmission) {
    const struct {
        const char* name;
        std::function<void(ModesPageControllerTest&)> end;
    } rows[] = {
        {"cancelled", [](ModesPageControllerTest& t) { t.chooser_.answer(std::nullopt); }},
        {"page gone", [](ModesPageControllerTest& t) { t.closePage(); }},
        {"page left", [](ModesPageControllerTest& t) { t.onMain([&] { t.page_->disappear(); }); }},
    };
    // The rows end an open chooser by an empty answer, by destroying the page, and by leaving a
    // page that stays alive. All three must give back what the press acquired.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The previous row destroyed its page; only the first row uses the one from SetUp.
        if (!page_) onMain([&] { page_ = std::make_unique<ModesPageController>(main_, model_, chooser_.port()); });
        onMain([&] { page_->request(Action::select(modeAt(0))); });
        const int calls = chooser_.calls;
        onMain([&] { page_->chooseDocument(); });
        ASSERT_EQ(chooser_.calls, calls + 1);
        // The press is admitted before a file is known, so its command stays unclaimed at the gate
        // for as long as the chooser is open.
        EXPECT_EQ(gate().unclaimedPrimaryCommandIDs.size(), 1u);
        onMain([&] { EXPECT_TRUE(page_->choosingDocument()); });
        row.end(*this);
        // The coroutine's remaining steps may still be queued on main, and the admission is free
        // only after they have run.
        main_.runUntilIdle();
        EXPECT_TRUE(gate().unclaimedPrimaryCommandIDs.empty());
        EXPECT_TRUE(gate().activeLeaseIDs.empty());
        onMain([&] { EXPECT_TRUE(model_->draft()->documents.empty()); });
        // Two rows never answer their shot, so it is dropped here and cannot carry over into the
        // next row.
        chooser_.pending.reset();
        if (page_) onMain([&] { page_.reset(); });
    }
}

TEST_F(ModesPageControllerTest, AChosenFileIsReadIntoTheDraftAndItsPreviewClosesWithThePage) {
    onMain([&] { page_->request(Action::select(modeAt(0))); });
    const auto file = files_.write("agenda.md", "# Agenda\nBudget, hiring, roadmap.\n");
    onMain([&] { page_->chooseDocument(); });
    // A second press while the chooser is open opens nothing more.
    onMain([&] { page_->chooseDocument(); });
    EXPECT_EQ(chooser_.calls, 1);
    chooser_.answer(documenttest::fileURL(file));
    // settles() could already hold before the import has begun, so this waits for the document
    // itself as well as for the end of the import.
    ASSERT_TRUE(until([&] { return !model_->draft()->documents.empty() && !model_->isImporting(); }));
    onMain([&] {
        const auto& document = model_->draft()->documents.at(0);
        EXPECT_EQ(document.fileName, "agenda.md");
        // An imported file starts out excluded; the user has to include it before it can count as
        // context.
        EXPECT_FALSE(document.included);
        page_->inspect(document.id);
        ASSERT_NE(model_->inspectedDocument(), nullptr);
        // Index 1 is the extractor line, which follows the summary line.
        EXPECT_EQ(ModeDocumentPreviewPolicy::facts(*model_->inspectedDocument()).at(1), "Extractor: UTF-8 text v1");
        EXPECT_FALSE(page_->choosingDocument());
    });
    EXPECT_TRUE(gate().unclaimedPrimaryCommandIDs.empty());
    EXPECT_TRUE(gate().activeLeaseIDs.empty());
    // Destroying the page must also close the preview it opened, although the model holding the
    // inspected id lives on.
    closePage();
    onMain([&] {
        EXPECT_FALSE(model_->inspectedDocumentID());
        // The draft itself survives the page.
        EXPECT_EQ(model_->draft()->documents.size(), 1u);
    });
}

} // namespace
} // namespace nimbra::clienttest::modespagecontrollertest
