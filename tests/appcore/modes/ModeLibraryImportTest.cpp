// Reference-file imports of the mode library model through the real
// document reader on temporary files: appended excluded and opened for
// inspection, the library's limits, a damaged PDF's own refusal, a
// cancelled or re-pointed import, and waiting for import calls.

#include "appcore/modes/ModeLibraryModel.hpp"

#include <future>

#include "adapters/documents/DocumentTestSupport.hpp"
#include "adapters/documents/NativeModeDocumentReader.hpp"
#include "appcore/modes/ModeLibraryModelTestSupport.hpp"

namespace nimbra::clienttest::modelibrarytest {
namespace {

using Model = ModeLibraryModel;
using documenttest::fileURL;

class ModeLibraryImportTest : public ModeLibraryModelTest {
protected:
    // A test that stops early on a failed assertion may leave a read waiting on the gate.
    // Releasing it here lets that read end.
    ~ModeLibraryImportTest() override { releaseRead(); }

    // A model whose reader can hold a read open after the file was opened.
    void SetUp() override {
        ModeDocumentReaderHooks hooks = documenttest::testHooks();
        // The hook holds its own pointers to the gate and counter that are current when SetUp
        // runs. Assigning a new readGate_ later has no effect on a reader already built.
        hooks.afterOpen = [gate = readGate_, held = heldReads_] {
            if (gate->holding) {
                // Counted before the wait, so a test that sees the counter rise knows that the
                // file is open and the import is in the middle of its read.
                ++*held;
                gate->released.wait();
            }
        };
        makeModel(std::make_shared<NativeModeDocumentReader>(hooks));
        initialize();
        // An import goes into the draft of the selected mode, so one is selected before each test.
        onMain([&] { ASSERT_TRUE(model_->select(model_->library()->modes.at(0).id)); });
    }

    struct ReadGate {
        bool holding = false;
        std::promise<void> release;
        // A shared future lets several held reads wait for the same release. It is declared after
        // the promise because its initialiser uses it.
        std::shared_future<void> released = release.get_future().share();
    };
    // Call it before starting the import, because the hook looks at the flag once, just after the
    // file is opened.
    void holdReads() { readGate_->holding = true; }
    void releaseRead() {
        if (readGate_->holding) {
            // Clearing the flag first makes a second call do nothing, such as the one from the
            // destructor. Setting the promise twice would throw.
            readGate_->holding = false;
            readGate_->release.set_value();
        }
    }

    std::filesystem::path textFile(const std::string& name, const std::string& text) { return files_.write(name, text); }

    // Takes the intent on the main executor before the import starts, so it belongs to the mode
    // selected at that moment. Without one, the call tests what the model does when no intent was
    // offered.
    std::shared_ptr<Run> startImport(const std::filesystem::path& file, bool withIntent = true) {
        std::optional<ModeDocumentImportIntent> intent;
        if (withIntent) {
            onMain([&] { intent = model_->documentImportIntent(); });
            EXPECT_TRUE(intent);
        }
        return start([model = model_, url = fileURL(file), intent]() { return model->importDocument(url, intent); });
    }
    void import(const std::filesystem::path& file, bool withIntent = true) { finish(startImport(file, withIntent)); }

    std::size_t documentCount() {
        std::size_t count = 0;
        onMain([&] { count = model_->draft()->documents.size(); });
        return count;
    }

    documenttest::TempDirectory files_;
    std::shared_ptr<ReadGate> readGate_ = std::make_shared<ReadGate>();
    // Counts across the whole test, including a second SetUp, so the next held read after one
    // earlier read is number 2.
    std::shared_ptr<std::atomic<int>> heldReads_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(ModeLibraryImportTest, AnImportedFileIsAppendedExcludedAndOpenedForInspection) {
    const AssistantModeLibrary before = loadedLibrary();
    import(textFile("agenda.txt", "Agenda: budget, hiring, roadmap."));
    onMain([&] {
        const auto& draft = *model_->draft();
        ASSERT_EQ(draft.documents.size(), 1u);
        const auto& document = draft.documents.back();
        EXPECT_FALSE(document.included);
        EXPECT_EQ(document.modeID, draft.id);
        EXPECT_EQ(document.extractedText, "Agenda: budget, hiring, roadmap.");
        EXPECT_EQ(model_->inspectedDocumentID(), document.id);
        ASSERT_NE(model_->inspectedDocument(), nullptr);
        EXPECT_EQ(model_->notice(), std::string(Model::importedNotice));
        EXPECT_EQ(model_->library(), before); // nothing saved
        EXPECT_TRUE(model_->hasUnsavedChanges());
        EXPECT_FALSE(model_->isImporting());
        EXPECT_TRUE(model_->activeImportLeases().empty());
    });
    // The import's lease must be gone from the gate too, while the unsaved document still shows
    // there as a dirty editor.
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
    EXPECT_TRUE(gate_->snapshot().editorPresence.at(0).dirty);

    // Removing the inspected file closes the inspection.
    onMain([&] {
        model_->removeDocument(*model_->inspectedDocumentID());
        EXPECT_EQ(model_->inspectedDocumentID(), std::nullopt);
        EXPECT_FALSE(model_->hasUnsavedChanges());
    });
}

// Two separate limits end in the same message. By size, 4 files of 32,768 bytes make 131,072, so
// one more byte is refused although only four files are present. By count, five small files fit
// and a sixth does not.
TEST_F(ModeLibraryImportTest, TheFifthFileIsTheLastAndTheModesTextIsLimitedTo131072Bytes) {
    // Four files of 32 KiB fill the mode's text exactly.
    for (int n = 0; n < 4; ++n) import(textFile("part" + std::to_string(n) + ".txt", std::string(32'768, 'a' + n)));
    ASSERT_EQ(documentCount(), 4u);
    const std::string limit = AssistantModePolicyError(AssistantModePolicyError::Code::limitExceeded).description();
    import(textFile("one-more.txt", "b"));
    EXPECT_EQ(documentCount(), 4u);
    onMain([&] { EXPECT_EQ(model_->notice(), limit); });

    // Without the long files: five fit, a sixth is never offered and refused without an intent.
    onMain([&] {
        while (!model_->draft()->documents.empty()) model_->removeDocument(model_->draft()->documents.front().id);
    });
    for (int n = 0; n < 5; ++n) import(textFile("small" + std::to_string(n) + ".txt", "note " + std::to_string(n)));
    ASSERT_EQ(documentCount(), 5u);
    onMain([&] {
        EXPECT_FALSE(model_->canImport());
        EXPECT_FALSE(model_->documentImportIntent());
    });
    import(textFile("sixth.txt", "sixth"), false);
    EXPECT_EQ(documentCount(), 5u);
    // The small imports succeeded in between and set their own notice, so the limit message seen
    // here comes from the sixth file.
    onMain([&] { EXPECT_EQ(model_->notice(), limit); });
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
}

// The file has a PDF header and end marker around a broken object, so it is the reader that fails.
// Its description must reach the notice unchanged.
TEST_F(ModeLibraryImportTest, ADamagedPDFShowsTheReadersOwnRefusal) {
    import(textFile("broken.pdf", "%PDF-1.4\n1 0 obj << /Type /Catalog >> garbage\n%%EOF\n"));
    EXPECT_EQ(documentCount(), 0u);
    onMain([&] {
        ASSERT_TRUE(model_->notice());
        EXPECT_EQ(*model_->notice(), ModeDocumentReadFailure(ModeDocumentReadFailure::Code::invalidPDF).description());
    });
}

TEST_F(ModeLibraryImportTest, ACancelledOrRepointedImportDropsItsDocumentSilently) {
    holdReads();
    auto cancelled = startImport(textFile("late.txt", "arrives late"));
    // Runs the main executor until the read is held, so that the cancel below is sure to land
    // while the file is being read.
    ASSERT_TRUE(main_.runUntil([&] { return *heldReads_ == 1; }));
    onMain([&] {
        EXPECT_TRUE(model_->isImporting());
        model_->cancelImport();
        EXPECT_FALSE(model_->isImporting()); // at once
        // Cancelling ends the import for the user at once, but the lease stays until the reader
        // has returned.
        EXPECT_EQ(model_->activeImportLeases().size(), 1u);
    });
    releaseRead();
    finish(cancelled);
    EXPECT_EQ(documentCount(), 0u);
    onMain([&] {
        EXPECT_EQ(model_->notice(), std::nullopt);
        EXPECT_TRUE(model_->activeImportLeases().empty());
    });

    // Selecting another mode while the read runs: neither draft gets the file.
    readGate_ = std::make_shared<ReadGate>();
    // Builds a new model whose hook captures the gate assigned just above. The first gate cannot
    // hold reads again, because its promise is already fulfilled.
    SetUp();
    holdReads();
    UUID first;
    onMain([&] { first = model_->draft()->id; });
    auto repointed = startImport(textFile("other.txt", "for the first mode"));
    ASSERT_TRUE(main_.runUntil([&] { return *heldReads_ == 2; }));
    // The intent was taken for the first mode, so changing the selection during the read leaves
    // the result without a valid target.
    onMain([&] { ASSERT_TRUE(model_->select(model_->library()->modes.at(1).id)); });
    releaseRead();
    finish(repointed);
    onMain([&] {
        EXPECT_NE(model_->draft()->id, first);
        EXPECT_TRUE(model_->draft()->documents.empty());
        EXPECT_EQ(model_->notice(), std::nullopt);
    });
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
}

TEST_F(ModeLibraryImportTest, WaitingForPendingWorkCoversEveryImportCallUntilItReturns) {
    holdReads();
    auto held = startImport(textFile("held.txt", "held"));
    ASSERT_TRUE(main_.runUntil([&] { return *heldReads_ == 1; }));
    // The cancelled import no longer counts as importing, yet its reader is still blocked, and
    // that is what the wait has to cover.
    onMain([&] { model_->cancelImport(); });
    // A second call while the reader still works on the first.
    auto second = startImport(textFile("second.txt", "second"));
    auto waiting = start([model = model_]() { return model->waitForPendingWork(); });
    // The result is not checked: this only gives the second call up to two seconds to finish.
    // Whether or not it does, the wait must still be open because the first read is held.
    main_.runUntil([&] { return second->done; }, std::chrono::seconds(2));
    EXPECT_FALSE(waiting->done);
    // One release frees every read held on this gate, after which both imports and then the wait
    // can finish.
    releaseRead();
    finish(held);
    finish(second);
    finish(waiting);
    onMain([&] { EXPECT_TRUE(model_->activeImportLeases().empty()); });
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
    // With nothing running it returns at once.
    complete([model = model_]() { return model->waitForPendingWork(); });
}

} // namespace
} // namespace nimbra::clienttest::modelibrarytest
