// Pictures of the AI Modes page over the signed-in model: the library with
// the editor, the library with no saved modes, the unavailable state, the
// reference-file preview, the discard confirmation and the "Add files"
// dialog. Each also checks what its picture must show.

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>

#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <fstream>
#include "gui/modes/ModeDocumentPreviewSheet.hpp"
#include "ModesPageFixture.hpp"
#include "gui/screenshots/ModelScreenshot.hpp"

namespace nimbra::gui::modesscreenshotstest {
namespace {

using guitest::keepModelScreenshot;

class ModesPageScreenshots : public modespagetest::ModesPageTest {
protected:
    // A chooser that answers with `file` at once.
    static ModesViewOptions answering(std::filesystem::path file) {
        ModesViewOptions options;
        // Both lambdas copy `file`, because the chooser is called long after answering() and its
        // argument are gone. The coroutine reads the copy inside the inner lambda, so that lambda
        // has to live until its awaitable has finished.
        options.makeChooser = [file](QWidget*) -> ModeDocumentChooser {
            return [file](CancellationToken) -> boost::asio::awaitable<std::optional<URL>> {
                // The path is fully percent-encoded before it is parsed, so a space in it arrives
                // as %20 and the text is a valid file URL.
                co_return URL::parse(QUrl::fromLocalFile(QString::fromStdString(file.string()))
                                         .toString(QUrl::FullyEncoded)
                                         .toStdString());
            };
        };
        return options;
    }
    QTemporaryDir folder_;
    std::filesystem::path writeFile(const std::string& name, const std::string& bytes) {
        const std::filesystem::path file = std::filesystem::path(folder_.path().toStdString()) / name;
        // Binary mode keeps every "\n" a single byte on each platform. The unnamed stream closes
        // at the end of this statement, so the file is complete before its path is returned.
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }
};

TEST_F(ModesPageScreenshots, LibraryWithEditor) {
    openView();
    click(row(1));
    // The added line makes the draft differ from the saved mode, which is what turns the status to
    // "Unsaved changes".
    onMain([&] { library->updateDraftInstructions(library->draft()->instructions + "\nKeep every answer short."); });
    main.runUntilIdle();
    keepModelScreenshot(*view, "modes-library");
    EXPECT_TRUE(editor()->nameField()->isVisible());
    EXPECT_EQ(editor()->saveStatus()->text(), QStringLiteral("Unsaved changes"));
    EXPECT_TRUE(editor()->addFilesButton()->isVisible());
    EXPECT_TRUE(editor()->filesHint()->isVisible());
}

TEST_F(ModesPageScreenshots, EmptyLibrary) {
    // Every saved mode deleted: General alone.
    while (onMain([&] { return !library->library()->modes.empty(); })) {
        // Each pass selects the first mode left and deletes it, so the loop ends when the list is
        // empty. The assertions below also stop a refused deletion from repeating forever.
        onMain([&] { library->select(library->library()->modes.front().id); });
        const auto intent = onMain([&] { return library->preparedEditorIntent(); });
        ASSERT_TRUE(intent);
        ASSERT_TRUE(await([&] { return library->deleteSelected(intent); }));
    }
    // A deletion leaves a notice behind, which would show as a banner in the picture. Selecting no
    // mode puts the editor on General.
    onMain([&] {
        library->select(std::nullopt);
        library->dismissNotice();
    });
    openView();
    keepModelScreenshot(*view, "modes-empty");
    ASSERT_EQ(page()->rowButtons().size(), 1u);
    EXPECT_TRUE(editor()->generalDescription()->isVisible());
    EXPECT_EQ(editor()->primaryButton()->text(), QStringLiteral("Use General"));
}

TEST_F(ModesPageScreenshots, Unavailable) {
    openView();
    click(row(1));
    onMain([&] { library->updateDraftInstructions("Words worth keeping before the reload."); });
    onMain([&] { library->quit(); });
    main.runUntilIdle();
    keepModelScreenshot(*view, "modes-unavailable");
    EXPECT_TRUE(page()->unavailableView()->isVisible());
    EXPECT_TRUE(page()->reloadButton()->isVisible());
}

TEST_F(ModesPageScreenshots, PreviewSheet) {
    const auto file = writeFile("meeting-rules.md", "# Meeting rules\n\nStart on time.\nName an owner for every "
                                                    "task.\nEnd with the decisions, read aloud.\n");
    openView(answering(file));
    click(row(1));
    click(editor()->addFilesButton());
    // Both halves are needed: no import is running before the click takes effect either, so only a
    // document in the draft shows that the import has finished.
    ASSERT_TRUE(runUntil([&] { return !library->isImporting() && !library->draft()->documents.empty(); }));
    const UUID id = onMain([&] { return library->draft()->documents.front().id; });
    onMain([&] { page()->controller().inspect(id); });
    main.runUntilIdle();
    ModeDocumentPreviewSheet* sheet = page()->previewSheet();
    ASSERT_NE(sheet, nullptr);
    keepModelScreenshot(*sheet, "modes-preview");
    EXPECT_EQ(sheet->includeBox()->text(), QStringLiteral("Include this file\u2019s text in AI context"));
    EXPECT_TRUE(sheet->textView()->toPlainText().startsWith(QStringLiteral("# Meeting rules")));
    EXPECT_FALSE(sheet->includeBox()->isChecked());
    // The box ticked, in its own picture.
    onMain([&] { QTest::mouseClick(sheet->includeBox(), Qt::LeftButton, {}, QPoint(8, sheet->includeBox()->height() / 2)); });
    main.runUntilIdle();
    EXPECT_TRUE(sheet->includeBox()->isChecked());
    keepModelScreenshot(*sheet, "modes-preview-included");
    // A second click at the same spot unticks the box again, so the editor's picture shows the
    // file excluded.
    onMain([&] { QTest::mouseClick(sheet->includeBox(), Qt::LeftButton, {}, QPoint(8, sheet->includeBox()->height() / 2)); });
    main.runUntilIdle();
    // The editor behind it lists the file, excluded.
    keepModelScreenshot(*view, "modes-reference-files");
    ASSERT_EQ(editor()->documentRows().size(), 1u);
}

TEST_F(ModesPageScreenshots, DiscardAlert) {
    openView();
    click(row(1));
    onMain([&] { library->updateDraftInstructions("Unsaved words."); });
    // With unsaved words in the draft, this click opens the confirmation instead of moving to the
    // second saved mode.
    click(row(2));
    NimbraAlert* alert = visibleDialog<NimbraAlert>(QStringLiteral("discardAlert"));
    ASSERT_NE(alert, nullptr);
    alertlook::expectAppAlert(alert);
    keepModelScreenshot(*alert, "modes-discard-alert");
    EXPECT_EQ(alert->body(), QStringLiteral("These editor changes have not been saved or used in "
                                                       "requests. Choose Keep editing to save them first."));
}

TEST_F(ModesPageScreenshots, ChooserDialog) {
    openView();
    click(row(1));
    click(editor()->addFilesButton());
    QFileDialog* dialog = visibleDialog<QFileDialog>(QStringLiteral("modeDocumentDialog"));
    ASSERT_NE(dialog, nullptr);
    // A fixed size keeps the picture independent of the size the dialog would choose for itself.
    dialog->resize(760, 480);
    keepModelScreenshot(*dialog, "modes-chooser");
    EXPECT_TRUE(dialog->findChild<QLabel*>(QStringLiteral("chooserMessage"))->isVisible());
    // The import is still waiting for an answer; rejecting the dialog and running the loop ends it
    // before the fixture is torn down.
    onMain([&] { dialog->reject(); });
    main.runUntilIdle();
}

} // namespace
} // namespace nimbra::gui::modesscreenshotstest
