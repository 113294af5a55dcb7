// The mode library model over the real store and workspace server: its
// readiness, names of new modes, saves with their revision rules, conflicts
// with another device, lost replies and their re-sending, save and use,
// deletion, quitting during a save, and the stale reload.

#include "appcore/modes/ModeLibraryModel.hpp"

#include <limits>

#include "application/workgate/ApplicationWorkGateAsync.hpp"
#include "appcore/modes/ModeLibraryModelTestSupport.hpp"

namespace nimbra::clienttest::modelibrarytest {
namespace {

using Model = ModeLibraryModel;

// The random id keeps two records distinct even under the same name, and both dates start at
// seedDate. In the naming test below only the name matters, so the other fields just need
// plausible values.
AssistantModeRecord namedMode(const std::string& name, std::uint64_t revision = 1) {
    AssistantModeRecord mode;
    mode.id = UUID::random();
    mode.revision = revision;
    mode.name = name;
    mode.instructions = "Answer briefly.";
    mode.createdAt = seedDate;
    mode.updatedAt = seedDate;
    return mode;
}

// One state of the model and the four answers expected in it. `setup` brings a freshly made model
// into that state, and the loop in the test then reads the answers and cleans up for the next row.
struct ReadinessRow {
    const char* name;
    bool repository;
    // Runs on the test's own thread outside any executor step, so a setup that calls the model
    // directly wraps the call in onMain.
    std::function<void(ModeLibraryModelTest&, Model&)> setup;
    bool updateReady;
    bool canUse;
    std::string activeModeName;
    std::string description;
};

class ModeLibraryReadinessTest : public ModeLibraryModelTest {};

// The rows run one after another in a single fixture and share its server, gate and clock.
// Whatever a row leaves behind, such as a held load or a planted library, has to be undone at the
// end of its pass or it would change the next row's answers.
TEST_F(ModeLibraryReadinessTest, EachStateAnswersItsReadiness) {
    const std::string ready(Model::readyDescription);
    const std::vector<ReadinessRow> rows = {
        {"no repository", false, [](auto&, Model&) {}, true, true, "General", std::string(Model::noRepositoryDescription)},
        {"no repository, quitting", false, [](ModeLibraryModelTest& t, Model& m) { t.onMain([&] { m.quit(); }); }, true, false, "Modes unavailable",
         std::string(Model::stoppedDescription)},
        {"loading", true,
         [](ModeLibraryModelTest& t, Model&) {
             // The hold is armed before initialize starts. `start` returns once the main executor
             // is idle, which leaves the model parked inside its load, and pending_ keeps the run
             // so that the end of the pass can finish it.
             t.repository_->holdNextLoad();
             t.pending_ = t.start([model = t.model_]() { return model->initialize(); });
         },
         false, false, "Modes unavailable", std::string(Model::loadingDescription)},
        {"ready, no active mode", true, [](ModeLibraryModelTest& t, Model&) { t.initialize(); }, true, true, "General",
         ready},
        {"ready, an active mode", true,
         [](ModeLibraryModelTest& t, Model&) {
             // Planting after the model is made still works, because the library is read only by
             // the initialize that follows. The third preset, index 2, is made active, and its
             // name is the one the row expects.
             AssistantModeLibrary library = AssistantModePolicy::defaultPresets(seedDate);
             library.activeModeID = library.modes.at(2).id;
             t.plant(library);
             t.initialize();
         },
         true, true, "Coding Interview", ready},
        {"unavailable: the stored library fails the policy", true,
         [](ModeLibraryModelTest& t, Model&) {
             // The duplicated record breaks the rule that mode ids are unique. The library is
             // encoded directly and planted as raw data, because plant would go through the
             // policy's own encoding, which may refuse it.
             AssistantModeLibrary library = AssistantModePolicy::defaultPresets(seedDate);
             library.modes.push_back(library.modes.at(0)); // a mode id used twice
             t.plantData(library.encoded());
             t.initialize();
         },
         false, false, "Modes unavailable", std::string(Model::unavailableDescription)},
        {"quitting after a load", true,
         [](ModeLibraryModelTest& t, Model& m) {
             t.initialize();
             t.onMain([&] { m.quit(); });
         },
         false, false, "Modes unavailable", std::string(Model::stoppedDescription)},
        {"account transition", true,
         [](ModeLibraryModelTest& t, Model& m) {
             // Updates and requests are answered separately: during the transition the loaded
             // library still counts as ready for an update and keeps its ready description, while
             // requests are refused and the active mode's name is withheld.
             t.initialize();
             t.onMain([&] { m.setAccountTransitioning(true); });
         },
         true, false, "Modes unavailable", ready},
    };
    for (const ReadinessRow& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.repository) {
            makeModel();
        } else {
            // Clearing the repository of the previous row makes the cleanup below skip its
            // release. The model is still initialized, and having no repository counts as ready
            // with General active, not as a failure.
            repository_.reset();
            model_ = Model::make(main_, nullptr, nullptr, gate_, clock_);
            initialize();
        }
        row.setup(*this, *model_);
        // All four answers are read in one step on the main executor, so they describe the same
        // moment of the model.
        onMain([&] {
            EXPECT_EQ(model_->updateReady(), row.updateReady);
            EXPECT_EQ(model_->canUseForRequests(), row.canUse);
            EXPECT_EQ(model_->activeModeName(), row.activeModeName);
            EXPECT_EQ(model_->readinessDescription(), row.description);
        });
        // Only the loading row has a call held here; for the others release does nothing. The load
        // must be let go before its run is finished, or finish would wait for a call that cannot
        // return. The exchange empties pending_, so a later row does not finish the same run
        // again.
        if (repository_) repository_->release();
        if (pending_) finish(std::exchange(pending_, nullptr));
        server().clearFaults();
        plant(AssistantModePolicy::defaultPresets(seedDate)); // the next row starts from the presets
    }
}

// A refresh that fails must not cost the user what was already on screen: readiness is lost, but
// the library and the selected draft stay as they were.
TEST_F(ModeLibraryReadinessTest, AFailedLoadKeepsThePreviousLibraryAndDraftAndShowsTheErrorsOwnText) {
    makeModel();
    initialize();
    const AssistantModeLibrary loaded = loadedLibrary();
    // The mode is selected but not edited, so the draft counts as clean and refreshIfClean goes on
    // to load. An ASSERT inside such a lambda leaves only the lambda, not the test.
    onMain([&] { ASSERT_TRUE(model_->select(loaded.modes.at(0).id)); });
    AssistantModeLibrary broken = loaded;
    broken.modes.push_back(broken.modes.at(0));
    plantData(broken.encoded());
    complete([model = model_]() { return model->refreshIfClean(); });
    onMain([&] {
        EXPECT_FALSE(model_->isReady());
        EXPECT_EQ(model_->library(), loaded);
        ASSERT_TRUE(model_->draft());
        EXPECT_EQ(model_->draft()->id, loaded.modes.at(0).id);
        ASSERT_TRUE(model_->notice());
        // The broken library gets a notice of its own and not the general load failure text. Only
        // the difference is checked, so the sentence may be reworded without touching this test.
        EXPECT_NE(*model_->notice(), std::string(Model::loadFailedNotice)); // the policy's own sentence
    });
}

// `taken` becomes the names of a library's modes, `base` is the name asked for, and `expected` is
// the first one found free.
struct NameRow {
    const char* name;
    std::vector<std::string> taken;
    std::string base;
    std::string expected;
};

// Taken names are compared without regard to case, outer blanks or canonical spelling: "  new MODE
// \n" blocks "New mode", so the answer is "New mode 2". The candidate itself is compared
// untrimmed, so " New mode" with its leading blank is still free beside "New mode".
TEST(ModeLibraryNamingTest, UnusedNamesSkipTakenOnesByCaseBlanksAndCanonicalForm) {
    // Holds 21 names: the bare one and the numbers 2 to 21. "New mode 22" would be free, yet the
    // model has stopped counting by then and turns to its fallback name.
    std::vector<std::string> allTaken{"New mode"};
    for (int n = 2; n <= 21; ++n) allTaken.push_back("New mode " + std::to_string(n));
    const std::vector<NameRow> rows = {
        {"free", {"Interview"}, "New mode", "New mode"},
        {"case and blanks", {"  new MODE \n"}, "New mode", "New mode 2"},
        {"two taken", {"New mode", "new mode 2"}, "New mode", "New mode 3"},
        {"canonical forms", {"Caf\u00e9"}, "Cafe\u0301", "Cafe\u0301 2"},
        {"a candidate is not trimmed", {"New mode"}, " New mode", " New mode"},
    };
    for (const NameRow& row : rows) {
        SCOPED_TRACE(row.name);
        AssistantModeLibrary library;
        for (const auto& name : row.taken) library.modes.push_back(namedMode(name));
        EXPECT_EQ(Model::unusedName(row.base, library), row.expected);
    }
    AssistantModeLibrary full;
    for (const auto& name : allTaken) full.modes.push_back(namedMode(name));
    const std::string fallback = Model::unusedName("New mode", full);
    // "Custom mode " is 12 characters long, so the fallback has 20, and substr(12) below yields
    // the 8 uppercase hexadecimal digits. The size is asserted first because substr throws when
    // the string is shorter than its start. Only the form of the digits is checked, not their
    // value.
    ASSERT_EQ(fallback.size(), std::string("Custom mode ").size() + 8);
    EXPECT_EQ(fallback.rfind("Custom mode ", 0), 0u);
    for (const char c : fallback.substr(12)) EXPECT_TRUE(std::isdigit(c) || (c >= 'A' && c <= 'F')) << fallback;
    // With no library loaded there are no taken names, so the base comes back unchanged.
    EXPECT_EQ(Model::unusedName("New mode", std::nullopt), "New mode");
}

class ModeLibrarySaveTest : public ModeLibraryModelTest {};

// Covers the whole round of a plain save: the edit marks the draft and the gate dirty, the save
// advances the revisions, and the model then holds exactly what the server holds, with both flags
// clean again.
TEST_F(ModeLibrarySaveTest, AnEditedModeAdvancesItsRevisionAndNeverMovesUpdatedAtBack) {
    clock_.setNow(seedDate.addingSeconds(-60)); // the clock is behind the stored dates
    makeModel();
    initialize();
    const AssistantModeRecord first = loadedLibrary().modes.at(0);
    onMain([&] {
        ASSERT_TRUE(model_->select(first.id));
        model_->updateDraftName("Interview, short");
        EXPECT_TRUE(model_->hasUnsavedChanges());
        EXPECT_EQ(gate_->snapshot().editorPresence.at(0).dirty, true);
    });
    EXPECT_TRUE(save());
    const AssistantModeLibrary stored = storedLibrary();
    // The library and the mode count their revisions separately: this save takes the library from
    // 0 to 1 and the edited mode from 1 to 2.
    EXPECT_EQ(stored.revision, 1u);
    EXPECT_EQ(stored.modes.at(0).revision, 2u);
    // The clock reads 789,999,940, sixty seconds before the stored 790,000,000, so the stored date
    // is kept instead of the current time.
    EXPECT_EQ(stored.modes.at(0).updatedAt, seedDate);
    EXPECT_EQ(stored.modes.at(0).createdAt, first.createdAt);
    EXPECT_EQ(stored.modes.at(0).name, "Interview, short");
    onMain([&] {
        EXPECT_EQ(model_->library(), stored);
        // The draft becomes the stored record, revision included, so the next edit builds on
        // revision 2 and not on the record first selected.
        EXPECT_EQ(model_->draft(), stored.modes.at(0));
        EXPECT_FALSE(model_->hasUnsavedChanges());
        EXPECT_EQ(model_->notice(), std::string(Model::savedNotice));
        EXPECT_EQ(gate_->snapshot().editorPresence.at(0).dirty, false);
    });
    // Nothing left to save: true, nothing sent, the notice stays.
    const std::size_t before = server().exchangeCount();
    EXPECT_TRUE(save());
    EXPECT_TRUE(putsSince(before).empty());
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
}

// Typing keeps "unsaved changes" and the gate's dirty flag true to the
// saved mode by canonical equivalence, field by field, beside a changed
// reference file and across a save, although each key compares only the
// field it changed.
TEST_F(ModeLibrarySaveTest, TypingTracksUnsavedChangesByCanonicalEquivalence) {
    AssistantModeLibrary library = AssistantModePolicy::defaultPresets(seedDate);
    // The accented letter is stored here as the single code point U+00E9. Steps below also type it
    // as a plain e followed by the combining mark U+0301, which has other bytes but is canonically
    // equivalent.
    library.modes.at(0).name = "Caf\u00e9";
    library.modes.at(0).instructions = "Caf\u00e9 \u2014 short answers.";
    AssistantModeDocument file;
    file.id = UUID::random();
    file.modeID = library.modes.at(0).id;
    file.fileName = "Glossary.md";
    file.extractedText = "Caf\u00e9: the team's room.";
    // Counts UTF-8 bytes, not characters: the accented letter takes two.
    file.sourceByteCount = static_cast<std::int64_t>(file.extractedText.size());
    // 64 characters is the length of a SHA-256 digest written in hexadecimal.
    file.sourceSHA256 = std::string(64, 'a');
    file.extraction.extractor = "test 1";
    library.modes.at(0).documents.push_back(file);
    plant(library);
    makeModel();
    initialize();
    const UUID id = loadedLibrary().modes.at(0).id;
    // An empty optional leaves that part of the draft alone. Steps add up: each starts from the
    // draft the one before it left, so their order matters. `unsaved` is the state expected after
    // the step.
    struct Step {
        const char* what;
        std::optional<std::string> name;
        std::optional<std::string> instructions;
        bool unsaved;
        std::optional<bool> fileIncluded = std::nullopt;
    };
    // Two changes overlap on purpose. After "the name" differs and the instructions lose their
    // full stop, restoring the name alone still leaves the draft unsaved; only "the instructions
    // back" makes it clean. A check that looked at just the field being typed would report clean
    // one step too early. The included file plays the same part in the later rows.
    const std::vector<Step> steps{
        {"a key", std::nullopt, "Caf\u00e9 \u2014 short answers.!", true},
        {"the key taken back", std::nullopt, "Caf\u00e9 \u2014 short answers.", false},
        {"a decomposed spelling", std::nullopt, "Cafe\u0301 \u2014 short answers.", false},
        {"a mark out of place", std::nullopt, "Caf\u0301e \u2014 short answers.", true},
        {"a combining mark typed after an e", std::nullopt, "Cafe\u0301\u0301 \u2014 short answers.", true},
        {"the mark deleted", std::nullopt, "Cafe\u0301 \u2014 short answers.", false},
        {"composed again", std::nullopt, "Caf\u00e9 \u2014 short answers.", false},
        {"the name", "Cafe\u0301s", std::nullopt, true},
        {"instructions while the name differs", std::nullopt, "Caf\u00e9 \u2014 short answers", true},
        {"the name back, decomposed", "Cafe\u0301", std::nullopt, true},
        {"the instructions back", std::nullopt, "Caf\u00e9 \u2014 short answers.", false},
        {"ill-formed bytes", std::nullopt, "Caf\xC3 \u2014 short answers.", true},
        {"well-formed again", std::nullopt, "Caf\u00e9 \u2014 short answers.", false},
        // A key and its undoing while a file differs leave the draft unsaved.
        {"the file included", std::nullopt, std::nullopt, true, true},
        {"a key beside the included file", std::nullopt, "Caf\u00e9 \u2014 short answers.!", true},
        {"the key taken back beside it", std::nullopt, "Caf\u00e9 \u2014 short answers.", true},
        {"the name changed and back beside it", "Cafe\u0301", std::nullopt, true},
        {"the file excluded again", std::nullopt, std::nullopt, false, false},
        {"a key after the file came back", std::nullopt, "Caf\u00e9 \u2014 short answers.!", true},
        {"and taken back", std::nullopt, "Caf\u00e9 \u2014 short answers.", false},
    };
    onMain([&] {
        ASSERT_TRUE(model_->select(id));
        for (const Step& step : steps) {
            if (step.name) model_->updateDraftName(*step.name);
            if (step.instructions) model_->updateDraftInstructions(*step.instructions);
            if (step.fileIncluded) model_->setDocumentIncluded(file.id, *step.fileIncluded);
            EXPECT_EQ(model_->hasUnsavedChanges(), step.unsaved) << step.what;
            // Read in the same executor step as the change, so the gate's flag has to follow each
            // change at once and not through work posted for later.
            EXPECT_EQ(gate_->snapshot().editorPresence.at(0).dirty, step.unsaved) << step.what;
        }
        // Leaves a real difference in the draft, so that the save below has something to store and
        // moves the text that later edits are compared with.
        model_->updateDraftInstructions("Caf\u00e9 \u2014 shorter answers.");
    });
    // The saved library changes under the draft: compared again, now clean.
    EXPECT_TRUE(save());
    onMain([&] {
        EXPECT_FALSE(model_->hasUnsavedChanges());
        // The saved text is now "shorter answers", so its decomposed spelling is clean, while the
        // earlier "short answers" has become the unsaved change.
        model_->updateDraftInstructions("Cafe\u0301 \u2014 shorter answers.");
        EXPECT_FALSE(model_->hasUnsavedChanges());
        model_->updateDraftInstructions("Cafe\u0301 \u2014 short answers.");
        EXPECT_TRUE(model_->hasUnsavedChanges());
        EXPECT_EQ(gate_->snapshot().editorPresence.at(0).dirty, true);
    });
}

// A new mode differs from an edited one in how it is stored: it goes to the end of the library and
// keeps the revision and dates it got when drafting began.
TEST_F(ModeLibrarySaveTest, ANewModeIsAppendedWithItsDraftingRevisionAndDates) {
    makeModel();
    initialize();
    onMain([&] {
        ASSERT_TRUE(model_->beginNewMode(std::nullopt, false));
        EXPECT_TRUE(model_->hasUnsavedChanges());
        EXPECT_FALSE(model_->selectedIsSaved());
        EXPECT_EQ(model_->draft()->name, "New mode");
        EXPECT_EQ(model_->draft()->revision, 1u);
        EXPECT_EQ(model_->draft()->createdAt, clock_.now());
        model_->updateDraftInstructions("Keep to the agenda.");
    });
    // Moves the clock to 800,000,030 between drafting and saving. The stored updatedAt is still
    // 800,000,000, which shows that the first save does not stamp the date again.
    clock_.advance(std::chrono::seconds(30));
    EXPECT_TRUE(save());
    const AssistantModeLibrary stored = storedLibrary();
    // Four presets and the new mode. The size is asserted before back() is read.
    ASSERT_EQ(stored.modes.size(), 5u);
    EXPECT_EQ(stored.modes.back().name, "New mode");
    EXPECT_EQ(stored.modes.back().revision, 1u);
    EXPECT_EQ(stored.modes.back().updatedAt, Date{800'000'000});
    onMain([&] { EXPECT_TRUE(model_->selectedIsSaved()); });
}

TEST_F(ModeLibrarySaveTest, AModeAtTheLargestRevisionIsRefusedBeforeAnythingIsSent) {
    AssistantModeLibrary library = AssistantModePolicy::defaultPresets(seedDate);
    // One more would wrap an unsigned 64-bit revision round to 0, and the mode would look older
    // than its stored copy. The model therefore has to refuse the save, and it keeps the edit in
    // the draft.
    library.modes.at(0).revision = std::numeric_limits<std::uint64_t>::max();
    plant(library);
    makeModel();
    initialize();
    onMain([&] {
        ASSERT_TRUE(model_->select(library.modes.at(0).id));
        model_->updateDraftName("Renamed");
    });
    // Taken after loading, so only exchanges caused by the save are looked at.
    const std::size_t before = server().exchangeCount();
    EXPECT_FALSE(save());
    EXPECT_TRUE(putsSince(before).empty());
    onMain([&] {
        EXPECT_EQ(model_->notice(), std::string(Model::revisionLimitNotice));
        EXPECT_EQ(model_->draft()->name, "Renamed");
    });
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
    EXPECT_TRUE(gate_->snapshot().unresolvedWrites.empty());
}

TEST_F(ModeLibrarySaveTest, AConflictWithAnotherDeviceRequiresAReloadBeforeAnyFurtherSave) {
    makeModel();
    initialize();
    const AssistantModeLibrary loaded = loadedLibrary();
    // A second store on the same account plays the other device. It saves library revision 1 over
    // revision 0, while the model still holds 0, so the model's own save below must run into the
    // conflict.
    auto other = newStore();
    AssistantModeLibrary theirs = run(other->load({}));
    theirs.revision += 1;
    theirs.activeModeID = theirs.modes.at(1).id;
    run(other->save(theirs, 0, {}));

    onMain([&] {
        ASSERT_TRUE(model_->select(loaded.modes.at(0).id));
        model_->updateDraftName("Mine");
    });
    EXPECT_FALSE(save());
    onMain([&] {
        EXPECT_TRUE(model_->requiresReload());
        EXPECT_EQ(model_->notice(), ModeLibraryRepositoryError(ModeLibraryRepositoryError::Code::revisionConflict)
                                        .description());
        EXPECT_EQ(model_->draft()->name, "Mine");
        // A conflict closes more than saving: requests, updates and editing stay off until the
        // reload, since the model knows its library is out of date. The edit itself is still in
        // the draft.
        EXPECT_FALSE(model_->canUseForRequests());
        EXPECT_FALSE(model_->updateReady());
        EXPECT_FALSE(model_->canEdit());
    });
    // The forwarder counts calls on their way to the store, so an unchanged count shows that the
    // model refused by itself and did not ask the server again.
    const int saves = repository_->saves();
    EXPECT_FALSE(save());
    EXPECT_EQ(repository_->saves(), saves);

    std::optional<ModeLibraryEditorIntent> intent;
    // The intent is prepared after the conflict and describes the draft as it is now. The reload
    // is given this intent and drops the edit it covers.
    onMain([&] { intent = model_->preparedEditorIntent(); });
    ASSERT_TRUE(intent);
    complete([model = model_, intent]() { return model->reloadDiscardingDraft(intent); });
    onMain([&] {
        EXPECT_FALSE(model_->requiresReload());
        EXPECT_EQ(model_->library(), theirs);
        EXPECT_EQ(model_->draft(), theirs.modes.at(0)); // the saved record, the edit dropped
        EXPECT_EQ(model_->activeModeName(), theirs.modes.at(1).name);
        EXPECT_FALSE(model_->failedWrite());
    });
    // The refused write and its lease are both gone from the gate after the reload, so neither can
    // hold up later work.
    EXPECT_TRUE(gate_->snapshot().unresolvedWrites.empty());
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
}

TEST_F(ModeLibrarySaveTest, AfterALostReplyTheNextSaveResendsTheIdenticalLibraryFirst) {
    makeModel();
    initialize();
    const AssistantModeLibrary loaded = loadedLibrary();
    onMain([&] {
        ASSERT_TRUE(model_->select(loaded.modes.at(0).id));
        model_->updateDraftName("First try");
    });
    // Not applied, and the reply lost.
    server().scriptFaults({WorkspaceFault::closeBeforeApplying("put")});
    // Taken before the first save, so that the failed attempt is the first put in the list and the
    // later ones can be compared with it.
    const std::size_t before = server().exchangeCount();
    EXPECT_FALSE(save());
    server().clearFaults();
    onMain([&] {
        ASSERT_TRUE(model_->failedWrite());
        EXPECT_EQ(model_->notice(), std::string(Model::saveFailedNotice));
        EXPECT_EQ(model_->library(), loaded);
    });
    ASSERT_EQ(gate_->snapshot().unresolvedWrites.size(), 1u);
    EXPECT_EQ(gate_->snapshot().unresolvedWrites.at(0).state, AcceptedWriteState::outcomeUnknown);

    // The draft moves on while the first attempt is unresolved. The next save must not mix the
    // two: it settles the old library first and only then sends this name.
    onMain([&] { model_->updateDraftName("Second try"); });
    EXPECT_TRUE(save());
    const auto puts = putsSince(before);
    ASSERT_GE(puts.size(), 3u);
    // The re-send carries the identical library and expected revision.
    EXPECT_EQ(puts.at(1)["data"], puts.at(0)["data"]);
    EXPECT_EQ(puts.at(1)["expectedRevision"], puts.at(0)["expectedRevision"]);
    EXPECT_NE(puts.at(2)["data"], puts.at(1)["data"]); // then the current draft
    const AssistantModeLibrary stored = storedLibrary();
    // Two saves landed in turn. The re-sent "First try" made library revision 1 and mode revision
    // 2; "Second try" then made library revision 2 and mode revision 3.
    EXPECT_EQ(stored.revision, 2u);
    EXPECT_EQ(stored.modes.at(0).name, "Second try");
    EXPECT_EQ(stored.modes.at(0).revision, 3u);
    EXPECT_TRUE(gate_->snapshot().unresolvedWrites.empty());
    onMain([&] { EXPECT_FALSE(model_->failedWrite()); });
}

TEST_F(ModeLibrarySaveTest, SaveAndUseMakesTheModeOrGeneralActiveAndDeletingTheActiveModeLeavesGeneral) {
    makeModel();
    initialize();
    const AssistantModeLibrary loaded = loadedLibrary();
    const UUID second = loaded.modes.at(1).id;
    onMain([&] { ASSERT_TRUE(model_->select(second)); });
    // The selected mode has no edits, but the active mode changes from General to this one, so the
    // library is sent all the same.
    EXPECT_TRUE(answer([model = model_]() { return model->saveAndUseDraft(std::nullopt); }));
    EXPECT_EQ(storedLibrary().activeModeID, second);
    onMain([&] {
        EXPECT_EQ(model_->notice(), loaded.modes.at(1).name + std::string(Model::savedAndActiveSuffix));
        EXPECT_EQ(model_->activeModeName(), loaded.modes.at(1).name);
    });
    // Already active and unchanged: nothing is sent.
    std::size_t before = server().exchangeCount();
    EXPECT_TRUE(answer([model = model_]() { return model->saveAndUseDraft(std::nullopt); }));
    EXPECT_TRUE(putsSince(before).empty());

    std::optional<ModeLibraryEditorIntent> intent;
    onMain([&] { intent = model_->preparedEditorIntent(); });
    // The deleted mode is also the active one. Removing it must clear activeModeID in the same
    // library, or the id would point at a mode that no longer exists; an empty id means General.
    EXPECT_TRUE(answer([model = model_, intent]() { return model->deleteSelected(intent); }));
    const AssistantModeLibrary stored = storedLibrary();
    EXPECT_EQ(stored.modes.size(), 3u);
    EXPECT_EQ(stored.activeModeID, std::nullopt);
    onMain([&] {
        EXPECT_EQ(model_->selectedModeID(), std::nullopt);
        EXPECT_EQ(model_->draft(), std::nullopt);
        EXPECT_EQ(model_->activeModeName(), "General");
        EXPECT_EQ(model_->notice(), std::string(Model::deletedNotice));
    });

    // General with no draft: "General is saved…", sent only when it changes.
    before = server().exchangeCount();
    // After the deletion there is no draft, so this call asks for General, which is already
    // active. It answers true without a put.
    EXPECT_TRUE(answer([model = model_]() { return model->saveAndUseDraft(std::nullopt); }));
    EXPECT_TRUE(putsSince(before).empty());
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
}

TEST_F(ModeLibrarySaveTest, QuittingDuringASaveChangesNothingButTheGateStillLearnsTheOutcome) {
    makeModel();
    initialize();
    const AssistantModeLibrary loaded = loadedLibrary();
    onMain([&] {
        ASSERT_TRUE(model_->select(loaded.modes.at(0).id));
        model_->updateDraftName("Saved while quitting");
    });
    // Holding the save fixes the moment of the quit: the model has handed the library over, but
    // the store has not yet been called.
    repository_->holdNextSave();
    auto saving = start([model = model_]() { return model->saveDraft(std::nullopt); });
    ASSERT_TRUE(main_.runUntil([&] { return repository_->holding(); }));
    onMain([&] {
        EXPECT_TRUE(model_->isSaving());
        // Quit takes effect at once for the model, which stops saving and drops its draft,
        // although the held call is still out.
        model_->quit();
        EXPECT_FALSE(model_->isSaving());
        EXPECT_EQ(model_->draft(), std::nullopt);
    });
    // Quit keeps the dirty registration: the gate still sees unsaved work.
    ASSERT_EQ(gate_->snapshot().editorPresence.size(), 1u);
    EXPECT_TRUE(gate_->snapshot().editorPresence.at(0).dirty);
    // The wait starts while the save is still held, so it really has pending work to wait for.
    // Releasing the save first could let it end before the wait began.
    auto waiting = start([model = model_]() { return model->waitForPendingWork(); });
    repository_->release();
    finish(saving);
    finish(waiting);
    onMain([&] {
        // Even if the write reached the server, the model must not take over the new library or
        // show a notice after quitting.
        EXPECT_EQ(model_->library(), loaded);
        EXPECT_EQ(model_->notice(), std::nullopt);
    });
    // The store answered (the save was cancelled with the quit, or landed):
    // either way the write is settled or kept as unknown, never left pending.
    for (const auto& write : gate_->snapshot().unresolvedWrites) {
        EXPECT_EQ(write.state, AcceptedWriteState::outcomeUnknown);
    }
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
}

TEST_F(ModeLibrarySaveTest, AStaleReloadWithdrawsItsAdmissionSoAnUpdateSettles) {
    makeModel();
    initialize();
    const AssistantModeLibrary loaded = loadedLibrary();
    onMain([&] { ASSERT_TRUE(model_->select(loaded.modes.at(0).id)); });
    // Reload is pressed, then the draft is edited before the reload runs.
    std::optional<ModeLibraryEditorIntent> intent;
    // Both calls run in one step, so the intent describes the clean draft and is already out of
    // date when the reload receives it.
    onMain([&] {
        intent = model_->preparedEditorIntent();
        model_->updateDraftName("Edited after the press");
    });
    ASSERT_TRUE(intent && intent->admission);
    const int loads = repository_->loads();
    complete([model = model_, intent]() { return model->reloadDiscardingDraft(intent); });
    onMain([&] {
        EXPECT_EQ(model_->draft()->name, "Edited after the press");
        EXPECT_EQ(model_->notice(), std::nullopt);
    });
    // The stale intent is turned down before the repository is asked, which is why the edit
    // survives and no notice appears.
    EXPECT_EQ(repository_->loads(), loads);
    // Nothing of the stale press is left in the gate.
    EXPECT_TRUE(gate_->snapshot().unclaimedPrimaryCommandIDs.empty());
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());

    // With the draft clean again an update can be reserved, and it settles.
    onMain([&] { model_->discardDraft(); });
    // An admission left over from the stale press would keep this reservation from settling, so
    // the wait below is the real proof that it was withdrawn.
    const UpdateReservation update = gate_->reserveUpdate(UpdateOperationID::make());
    // Shared between the test and the coroutine, so the result stays readable here after the
    // coroutine has ended.
    auto settlement = std::make_shared<std::optional<UpdateSettlement>>();
    auto settling = start([gate = gate_, update, settlement]() -> boost::asio::awaitable<void> {
        *settlement = co_await awaitUpdateSettlement(gate, update, CancellationToken());
    });
    // Uses EXPECT and not ASSERT, so that after a timeout the test goes on to cancel the
    // reservation and lets the waiting coroutine end.
    EXPECT_TRUE(main_.runUntil([&] { return settling->done; }, std::chrono::seconds(2)));
    // A wait that never settled is ended before the checks can return.
    if (!settling->done) gate_->cancelBeforeNativeHandoff(update);
    main_.runUntil([&] { return settling->done; });
    // Asserted first, because the next check reads through the optional.
    ASSERT_TRUE(settlement->has_value());
    EXPECT_TRUE((*settlement)->allAdmittedWorkReturned);
}

} // namespace
} // namespace nimbra::clienttest::modelibrarytest
