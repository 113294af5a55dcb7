// The AI Modes page over the signed-in model and the workspace server: the
// list and its rows, typing that keeps the cursor and a refused edit put
// back, the discard and delete confirmations, the notice banner, the
// unavailable state with its preserved draft and the reload behind the
// discard confirmation, the page's leaving step, and the real "Add files"
// dialog: a file chosen and previewed, cancelled, left open while the page
// goes or while the application replaces its mode library.

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QToolButton>

#include <QtCore/QPointer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <fstream>
#include "gui/modes/ModeDocumentPreviewSheet.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "ModesPageFixture.hpp"
#include "gui/look/PageScrollCheck.hpp"

namespace nimbra::gui::modesviewtest {
namespace {

using modespagetest::ModesPageTest;

// Works the modes page with clicks and keys and compares what the widgets show with what the model
// holds. A test typically opens the view, clicks a row, acts, and lets the main loop settle before
// it reads both sides; work that finishes later is awaited with runUntil on a condition of the
// model or the gate. Row 0 is General, so row n shows the saved mode n - 1. The chooser tests
// share a fixture that opens the real file dialog and checks that no command or lease stays on the
// gate afterwards.
QStringList menuTexts(QMenu* menu) {
    QStringList texts;
    // A separator keeps its place in the list as "--", so the result has one entry for each action
    // in menu order.
    for (QAction* action : menu->actions())
        texts << (action->isSeparator() ? QStringLiteral("--") : action->text());
    return texts;
}

TEST_F(ModesPageTest, TheListShowsGeneralAndTheSavedModesAndSelectsOnClick) {
    openView();
    // The expected row count is derived from the library, not written as a number, so the test
    // holds for whatever modes the fixture saved. General adds the one extra row.
    const std::size_t saved = onMain([&] { return library->library()->modes.size(); });
    ASSERT_EQ(page()->rowButtons().size(), saved + 1);
    // The name, then the marker as its own secondary text after an accent
    // dot, never part of the name.
    const auto rowPart = [&](std::size_t index, const char* name) {
        return onMain([&] { return row(index)->findChild<QWidget*>(QString::fromLatin1(name)); });
    };
    auto* generalName = qobject_cast<QLabel*>(rowPart(0, "modeRowName"));
    auto* generalMarker = qobject_cast<QLabel*>(rowPart(0, "modeRowMarker"));
    // The cast gives null for a part that is absent or not a label, so this has to pass before the
    // labels are read.
    ASSERT_TRUE(generalName != nullptr && generalMarker != nullptr);
    EXPECT_EQ(generalName->text(), QStringLiteral("General"));
    EXPECT_EQ(generalMarker->text(), QStringLiteral("Active"));
    EXPECT_TRUE(generalMarker->isVisible());
    EXPECT_EQ(generalMarker->font().pixelSize(), 12);
    EXPECT_EQ(generalMarker->palette().color(QPalette::WindowText), NimbraTheme::secondaryText());
    EXPECT_TRUE(rowPart(0, "modeRowDot")->isVisible());
    EXPECT_EQ(rowPart(0, "modeRowDot")->size(), QSize(7, 7));
    // An inactive row still has its dot and marker, only hidden; rowPart finds them by object name
    // whether they show or not.
    EXPECT_FALSE(rowPart(1, "modeRowDot")->isVisible());
    EXPECT_FALSE(rowPart(1, "modeRowMarker")->isVisible());
    // Active and selected are told apart here: the accessible name carries "active", while the
    // description says which row the editor shows. After the click below, the description is on
    // row 1.
    EXPECT_EQ(row(0)->accessibleName(), QStringLiteral("General, active"));
    EXPECT_EQ(row(0)->accessibleDescription(), QStringLiteral("Selected editor"));
    EXPECT_TRUE(editor()->generalTitle()->isVisible());
    EXPECT_FALSE(editor()->nameField()->isVisible());
    EXPECT_EQ(editor()->primaryButton()->text(), QStringLiteral("Use General"));

    const QStringList create = menuTexts(page()->createMenu());
    EXPECT_EQ(create.front(), QStringLiteral("New mode"));
    // The last entry counts saved modes without General: with three saved it reads "3 of 20
    // modes", although the list has four rows.
    EXPECT_EQ(create.back(), QString::number(saved) + QStringLiteral(" of 20 modes"));
    EXPECT_EQ(page()->createButton()->toolTip(), QStringLiteral("Create a mode"));

    click(row(1));
    EXPECT_EQ(onMain([&] { return library->selectedModeID(); }), modeAt(0));
    EXPECT_EQ(row(1)->accessibleDescription(), QStringLiteral("Selected editor"));
    EXPECT_TRUE(editor()->nameField()->isVisible());
    EXPECT_EQ(editor()->nameField()->text().toStdString(), onMain([&] { return library->draft()->name; }));
    EXPECT_EQ(editor()->primaryButton()->text(), QStringLiteral("Save & use"));
    EXPECT_EQ(editor()->saveStatus()->text(), QStringLiteral("All changes saved"));
    EXPECT_TRUE(editor()->copyAction()->isVisible());
    EXPECT_TRUE(editor()->deleteAction()->isVisible());
}

// On a narrow console (a scaled desktop gives one) every row keeps to its
// column: a name too long for it ends in an ellipsis instead of running
// out of the row and being cut through a letter.
TEST_F(ModesPageTest, ANameTooLongForANarrowListEndsInAnEllipsisInsideItsRow) {
    for (const int width : {1100, 900, 700}) {
        SCOPED_TRACE(width);
        // The view is opened again for each width, so the rows are laid out for that width from
        // the start and not by a resize.
        openView({}, QSize(width, 760));
        const std::size_t rows = onMain([&] { return page()->rowButtons().size(); });
        ASSERT_GT(rows, 1u);
        bool someElided = false;
        for (std::size_t index = 0; index < rows; ++index) {
            onMain([&] {
                QPushButton* button = row(index);
                auto* name = button->findChild<QLabel*>(QStringLiteral("modeRowName"));
                // A failed assertion in here leaves the lambda and not the test, so the loop goes
                // on to the next row.
                ASSERT_NE(name, nullptr);
                SCOPED_TRACE(name->text().toStdString());
                // The rows sit in the list's scrolling viewport.
                QWidget* viewport = button->parentWidget()->parentWidget();
                // The last pixel of a row is at width - 1. A row 200 wide at the left edge of a
                // viewport 200 wide maps to 199, which passes; one pixel wider maps to 200 and
                // fails.
                EXPECT_LT(button->mapTo(viewport, QPoint(button->width() - 1, 0)).x(), viewport->width());
                // QRect::right() is the last pixel inside the rectangle. With contents that end at
                // 219, the name may end at 203 at the latest.
                EXPECT_LE(name->geometry().right(), button->contentsRect().right() - 17 + 1);
                // What the row shows fits it whole: an ellipsis, never a letter cut.
                EXPECT_LE(name->fontMetrics().horizontalAdvance(name->text()), name->contentsRect().width());
                if (name->text().endsWith(QChar(0x2026))) {
                    someElided = true;
                    // The ellipsis is one character, so chopping one leaves the part of the name
                    // that is shown. The accessible name must begin with it, and is taken from the
                    // button, not from the shortened label.
                    EXPECT_TRUE(button->accessibleName().startsWith(name->text().chopped(1)));
                }
            });
        }
        // The wider views may fit every name, so an ellipsis is demanded at the narrowest width
        // alone. Without this check the test would pass with names that are all short.
        if (width == 700) {
            EXPECT_TRUE(someElided) << "no name was too long at this width: the case tests nothing";
        }
    }
}

// The list and the editor follow the pages' one scrolling rule: a bar
// while their content is taller than the page, none when it fits.
TEST_F(ModesPageTest, TheListAndTheEditorShowABarExactlyWhileTheirContentIsTaller) {
    openView({}, QSize(1100, 380));
    // Comparing with an empty list, not just asking whether it is empty, makes a failure print the
    // faults that were found.
    EXPECT_EQ(onMain([&] { return pagescrollcheck::scrollFaults(*view); }), std::vector<std::string>{}) << "short";
    EXPECT_GT(onMain([&] { return pagescrollcheck::barsShown(*view); }), 0) << "a short page cut without a bar";
    openView({}, QSize(1100, 2600));
    EXPECT_EQ(onMain([&] { return pagescrollcheck::scrollFaults(*view); }), std::vector<std::string>{}) << "tall";
    EXPECT_EQ(onMain([&] { return pagescrollcheck::barsShown(*view); }), 0) << "a bar although it all fits";
}

TEST_F(ModesPageTest, TypingReachesTheDraftKeepsTheCursorAndARefusedEditIsPutBack) {
    openView();
    click(row(1));
    QPlainTextEdit* instructions = editor()->instructionsEditor();
    const auto filesTop = [&] {
        return onMain([&] {
            // Pending layout work is carried out first; otherwise the position could be the one
            // from before the last change, and a shift would go unnoticed.
            QApplication::processEvents();
            return editor()->filesBlock()->mapTo(editor(), QPoint()).y();
        });
    };
    const int filesTopBefore = filesTop();
    // The count is taken after the mode is loaded, since only whole reads caused by the typing
    // below matter.
    const int wholeReads = editor()->instructionsWholeReadsForTesting();
    onMain([&] {
        instructions->setFocus();
        instructions->moveCursor(QTextCursor::End);
        QTest::keyClicks(instructions, QStringLiteral(" More "));
        // Keys Qt's test keyboard has no key for, as a keyboard layout sends them.
        for (const QString& text : {QStringLiteral("\u00e9"), QStringLiteral("\u2014"), QStringLiteral(".")})
            QTest::sendKeyEvent(QTest::Click, instructions, Qt::Key_unknown, text, Qt::NoModifier);
        // Backspace takes away the full stop just sent and the next line types it again. The text
        // therefore ends in a single full stop, and a deletion has passed through the draft as
        // well.
        QTest::keyClick(instructions, Qt::Key_Backspace);
        QTest::keyClicks(instructions, QStringLiteral("."));
    });
    main.runUntilIdle();
    const std::string typed = draftInstructions();
    EXPECT_TRUE(typed.ends_with(" More \u00e9\u2014.")) << typed;
    // Each key converted only what it changed, and the counter that came
    // with the unsaved changes moved nothing below it.
    EXPECT_EQ(editor()->instructionsWholeReadsForTesting(), wholeReads);
    EXPECT_EQ(filesTop(), filesTopBefore);
    // Cursor positions and QString sizes both count UTF-16 units, so equality means the cursor is
    // at the very end. The byte size of the draft could not be used here.
    EXPECT_EQ(instructions->textCursor().position(), instructions->toPlainText().size());
    EXPECT_EQ(editor()->saveStatus()->text(), QStringLiteral("Unsaved changes"));
    EXPECT_TRUE(editor()->instructionsCounter()->isVisible());
    // typed.size() counts UTF-8 bytes, as the limit does. The nine characters typed add twelve
    // bytes: six for " More ", two for é, three for the dash and one for the full stop.
    EXPECT_EQ(editor()->instructionsCounter()->text(),
              QString::number(typed.size()) + QStringLiteral(" / 32768 bytes"));

    // Typing in the middle of the name keeps the cursor there.
    QLineEdit* name = editor()->nameField();
    onMain([&] {
        name->setFocus();
        name->setCursorPosition(2);
        QTest::keyClicks(name, QStringLiteral("xy"));
    });
    main.runUntilIdle();
    // Two characters typed at position 2 leave the cursor at 4. Had the refresh set the whole text
    // again, the cursor would have jumped to the end.
    EXPECT_EQ(name->cursorPosition(), 4);
    EXPECT_EQ(name->text().toStdString(), onMain([&] { return library->draft()->name; }));

    // The model refuses edits while the account changes; that publishes
    // nothing, so the field takes the draft's name back at once.
    const std::string before = onMain([&] { return library->draft()->name; });
    onMain([&] {
        library->setAccountTransitioning(true);
        QTest::keyClicks(name, QStringLiteral("zz"));
    });
    // The loop is deliberately not run before this check, because the field must be right without
    // waiting for a publication from the model.
    EXPECT_EQ(name->text().toStdString(), before);
    EXPECT_EQ(onMain([&] { return library->draft()->name; }), before);
    // The same for the instructions.
    onMain([&] {
        instructions->setFocus();
        instructions->moveCursor(QTextCursor::End);
        QTest::keyClicks(instructions, QStringLiteral("zz"));
    });
    // `typed` is still the expected text, since the edits made in between went to the name.
    EXPECT_EQ(instructions->toPlainText().toStdString(), typed);
    EXPECT_EQ(draftInstructions(), typed);
    onMain([&] { library->setAccountTransitioning(false); });
}

TEST_F(ModesPageTest, ARefreshKeepsTheSelectionInInstructionsTheEditorShowsDifferently) {
    // The editor reads a no-break space back as a plain space; the draft's
    // text is still the one it shows, and a refresh must not set it again
    // (which would drop the selection and the undo history).
    openView();
    click(row(1));
    const std::string text = "Keep\u00A0this line.\nSecond line.";
    onMain([&] { library->updateDraftInstructions(text); });
    main.runUntilIdle();
    QPlainTextEdit* instructions = editor()->instructionsEditor();
    // toRawText keeps the no-break space that toPlainText turns into a plain one. This confirms
    // that the document really holds the character the case depends on.
    ASSERT_EQ(instructions->document()->toRawText().left(5), QStringLiteral("Keep\u00A0"));
    onMain([&] {
        QTextCursor cursor = instructions->textCursor();
        cursor.setPosition(0);
        // The anchor stays at 0 while the position moves to 4, which selects "Keep". Setting the
        // text again during the refresh would leave nothing selected.
        cursor.setPosition(4, QTextCursor::KeepAnchor);
        instructions->setTextCursor(cursor);
        page()->refresh();
    });
    EXPECT_EQ(instructions->textCursor().selectedText(), QStringLiteral("Keep"));
    EXPECT_EQ(draftInstructions(), text);
}

TEST_F(ModesPageTest, DiscardConfirmationKeepsEditingOrDiscards) {
    openView();
    click(row(1));
    onMain([&] { library->updateDraftInstructions("Unsaved words."); });
    click(row(2));
    NimbraAlert* alert = visibleDialog<NimbraAlert>(QStringLiteral("discardAlert"));
    ASSERT_NE(alert, nullptr);
    alertlook::expectAppAlert(alert);
    EXPECT_EQ(alert->heading(), QStringLiteral("Discard unsaved mode changes?"));
    EXPECT_TRUE(alert->windowModality() == Qt::WindowModal);
    click(button(alert, QStringLiteral("Keep editing")));
    // Keeping the edits must leave three things in order: the draft's words, the selected mode,
    // and no pending action that could still switch modes later.
    EXPECT_EQ(draftInstructions(), "Unsaved words.");
    EXPECT_EQ(onMain([&] { return library->selectedModeID(); }), modeAt(0));
    EXPECT_FALSE(page()->controller().pendingEditorAction());

    // The same click has to ask again after a refusal. The alert is looked up anew because the
    // earlier pointer may belong to a dialog that is already destroyed.
    click(row(2));
    alert = visibleDialog<NimbraAlert>(QStringLiteral("discardAlert"));
    ASSERT_NE(alert, nullptr);
    click(button(alert, QStringLiteral("Discard changes")));
    // Discarding carries out the click that was held back: the second saved mode is selected, and
    // its fresh draft has no changes.
    EXPECT_EQ(onMain([&] { return library->selectedModeID(); }), modeAt(1));
    EXPECT_EQ(editor()->saveStatus()->text(), QStringLiteral("All changes saved"));
}

TEST_F(ModesPageTest, DeleteConfirmationNamesTheModeAndDeletesIt) {
    openView();
    click(row(2));
    // The id and the name are read before the deletion, because afterwards index 1 may be another
    // mode and the editor no longer shows this one.
    const UUID target = modeAt(1);
    const QString name = editor()->nameField()->text();
    onMain([&] { editor()->deleteAction()->trigger(); });
    NimbraAlert* alert = visibleDialog<NimbraAlert>(QStringLiteral("deleteAlert"));
    ASSERT_NE(alert, nullptr);
    alertlook::expectAppAlert(alert);
    EXPECT_EQ(alert->heading(), QStringLiteral("Delete ") + name + QStringLiteral("?"));
    click(button(alert, QStringLiteral("Delete mode")));
    // Not saving is also true before the deletion has begun, so the wait asks for the notice too,
    // which arrives with the outcome.
    ASSERT_TRUE(runUntil([&] { return !library->isSaving() && library->notice().has_value(); }));
    onMain([&] {
        for (const auto& mode : library->library()->modes)
            EXPECT_NE(mode.id, target);
    });
    // The notice shows in the banner until dismissed.
    EXPECT_TRUE(page()->banner()->isVisible());
    EXPECT_EQ(page()->noticeLabel()->text().toStdString(), std::string(ModeLibraryModel::deletedNotice));
    EXPECT_EQ(page()->dismissButton()->accessibleName(), QStringLiteral("Dismiss mode message"));
    click(page()->dismissButton());
    EXPECT_FALSE(onMain([&] { return library->notice().has_value(); }));
    EXPECT_FALSE(page()->banner()->isVisible());
}

TEST_F(ModesPageTest, AStoppedLibraryShowsOnlyTheUnavailableState) {
    openView();
    click(row(1));
    // The draft is changed before the library stops, so that there are unsaved words it could
    // preserve.
    onMain([&] { library->updateDraftInstructions("Keep these words."); });
    onMain([&] { library->quit(); });
    main.runUntilIdle();
    EXPECT_TRUE(page()->unavailableView()->isVisible());
    EXPECT_FALSE(page()->listColumn()->isVisible());
    EXPECT_EQ(page()->readinessLabel()->text().toStdString(), std::string(ModeLibraryModel::stoppedDescription));
    // The preserved draft shows exactly while the model keeps unsaved changes in a draft.
    const bool preserved = onMain([&] { return library->hasUnsavedChanges() && library->draft().has_value(); });
    EXPECT_EQ(page()->preservedDraftPanel()->isVisible(), preserved);
}

TEST_F(ModesPageTest, ReloadingOverAPreservedDraftAsksFirst) {
    openView();
    click(row(1));
    onMain([&] { library->updateDraftInstructions("Unsaved words."); });
    // Another device saved first: the save is refused as a conflict and
    // only a reload helps.
    server().scriptFaults({nimbra::testing::WorkspaceFault::errorReply("put", 409, "conflict")});
    // The save goes out with the scripted fault in place, so the put is answered with 409. The
    // model then stops saving and asks for a reload, which is the state awaited next.
    onMain([&] { page()->controller().saveSelected(); });
    ASSERT_TRUE(runUntil([&] { return library->requiresReload() && !library->isSaving(); }));
    main.runUntilIdle();
    // These are assertions and not expectations because the rest of the test clicks this button;
    // with it hidden or disabled the later checks would mean nothing.
    ASSERT_TRUE(page()->unavailableView()->isVisible());
    ASSERT_TRUE(page()->reloadButton()->isVisible());
    ASSERT_TRUE(page()->reloadButton()->isEnabled());

    click(page()->reloadButton());
    NimbraAlert* alert = visibleDialog<NimbraAlert>(QStringLiteral("discardAlert"));
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->heading(), QStringLiteral("Discard unsaved mode changes?"));
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    ASSERT_NE(button(alert, QStringLiteral("Keep editing")), nullptr);
    click(button(alert, QStringLiteral("Keep editing")));
    main.runUntilIdle();
    // The alert must be gone before reload is clicked again, or the second lookup could find the
    // old one and prove nothing.
    EXPECT_EQ(visibleDialog<NimbraAlert>(QStringLiteral("discardAlert")), nullptr);
    EXPECT_FALSE(page()->controller().pendingEditorAction());
    EXPECT_EQ(draftInstructions(), "Unsaved words.") << "kept: nothing reloaded";
    EXPECT_TRUE(onMain([&] { return library->requiresReload(); }));
    EXPECT_TRUE(page()->preservedDraftPanel()->isVisible());

    click(page()->reloadButton());
    alert = visibleDialog<NimbraAlert>(QStringLiteral("discardAlert"));
    ASSERT_NE(alert, nullptr);
    click(button(alert, QStringLiteral("Discard changes")));
    // The reload has ended when the model no longer asks for one and is not loading. Either half
    // alone could hold while the other is still outstanding.
    ASSERT_TRUE(runUntil([&] { return !library->requiresReload() && !library->isLoading(); }));
    main.runUntilIdle();
    EXPECT_FALSE(onMain([&] { return library->hasUnsavedChanges(); }));
    // The mode is still open in the editor after the reload, now with the text the server holds
    // and not the discarded words.
    EXPECT_NE(draftInstructions(), "Unsaved words.");
    EXPECT_FALSE(page()->unavailableView()->isVisible());
    EXPECT_TRUE(page()->listColumn()->isVisible());
}

TEST_F(ModesPageTest, LeavingThePageClosesThePreviewAndAShowingAfterAHideGetsANewPage) {
    openView();
    click(row(1));
    ModesPage* first = page();
    onMain([&] { view->hide(); });
    // The first page is read here, while it is only hidden. Showing the view may destroy it, so
    // from then on `first` is compared as an address and not dereferenced.
    EXPECT_TRUE(first->disappeared());
    onMain([&] { view->show(); });
    EXPECT_NE(page(), first);
    EXPECT_FALSE(page()->disappeared());
    // The draft and selection survive the page.
    EXPECT_EQ(onMain([&] { return library->selectedModeID(); }), modeAt(0));
}

// ---- The "Add files" dialog -------------------------------------------------------------

class ModesChooserTest : public ModesPageTest {
protected:
    // Opens the page on the first saved mode and starts an import that waits for the dialog. The
    // result is null when no dialog appeared, so callers assert on it before use.
    QFileDialog* openChooser() {
        openView();
        click(row(1));
        click(editor()->addFilesButton());
        return visibleDialog<QFileDialog>(QStringLiteral("modeDocumentDialog"));
    }
    // An open chooser holds an unclaimed primary command, and an import under way holds a lease.
    // Both lists are taken from one snapshot, so a command that turns into a lease between two
    // reads cannot be missed.
    bool gateClean() {
        const auto snapshot = gate_->snapshot();
        return snapshot.unclaimedPrimaryCommandIDs.empty() && snapshot.activeLeaseIDs.empty();
    }
    QTemporaryDir folder_;
    std::filesystem::path writeFile(const std::string& name, const std::string& bytes) {
        const std::filesystem::path file = std::filesystem::path(folder_.path().toStdString()) / name;
        // The bytes are written unchanged in binary mode, so the sizes shown on the preview sheet
        // can be compared exactly.
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }
};

TEST_F(ModesChooserTest, AChosenFileIsImportedExcludedAndPreviewed) {
    // The text is 32 bytes of plain ASCII; the preview's source size and its included byte count
    // below both rest on this length.
    const auto file = writeFile("agenda.txt", "Agenda: budget, hiring, roadmap.");
    QFileDialog* dialog = openChooser();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Import supporting text"));
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), QStringLiteral("Import text"));
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    EXPECT_TRUE(dialog->windowModality() == Qt::WindowModal);
    EXPECT_TRUE(dialog->nameFilters().front().contains(QStringLiteral("*.MD")));
    auto* message = dialog->findChild<QLabel*>(QStringLiteral("chooserMessage"));
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->isVisible());
    EXPECT_EQ(message->text(),
              QStringLiteral("Only extracted text is retained. The file starts excluded from AI context."));

    onMain([&] {
        dialog->selectFile(QString::fromStdString(file.string()));
        // QFileDialog declares accept() protected, while QDialog has it public. The call is
        // virtual, so the file dialog's own version still runs and reports the selected file.
        static_cast<QDialog*>(dialog)->accept();
    });
    ASSERT_TRUE(runUntil([&] { return !library->isImporting() && !library->draft()->documents.empty(); }));
    // The lease gets a wait of its own, as it may be given back a little after the document has
    // reached the draft.
    EXPECT_TRUE(runUntil([&] { return gate_->snapshot().activeLeaseIDs.empty(); }));
    ASSERT_EQ(editor()->documentRows().size(), 1u);
    auto* inclusion = editor()->documentRows()[0]->findChild<QPushButton*>(QStringLiteral("inclusion"));
    ASSERT_NE(inclusion, nullptr);
    EXPECT_EQ(inclusion->text(), QStringLiteral("Excluded"));
    EXPECT_FALSE(editor()->filesHint()->isVisible());

    // The import opens the preview of the new file.
    auto* inspect = editor()->documentRows()[0]->findChild<QPushButton*>(QStringLiteral("inspect"));
    click(inspect);
    ModeDocumentPreviewSheet* sheet = page()->previewSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->titleLabel()->text(), QStringLiteral("agenda.txt"));
    EXPECT_EQ(sheet->factLabels().at(0)->text(),
              QStringLiteral("Local extracted text \u00b7 UTF-8 text \u00b7 source 32 bytes"));
    EXPECT_FALSE(sheet->includeBox()->isChecked());
    EXPECT_TRUE(sheet->contextNote()->text().startsWith(QStringLiteral("Excluded from the current draft")));
    onMain([&] { sheet->includeBox()->click(); });
    main.runUntilIdle();
    EXPECT_TRUE(sheet->includeBox()->isChecked());
    EXPECT_EQ(sheet->contextNote()->text(),
              QStringLiteral("Current draft context preview: 32 bytes included \u00b7 0 extracted-text bytes "
                             "omitted. Save to apply this selection. Review Context shows the actual request copy."));
    // The button is looked up again and not read through `inclusion`, since the refresh after the
    // tick may have built the rows anew.
    EXPECT_EQ(editor()->documentRows()[0]->findChild<QPushButton*>(QStringLiteral("inclusion"))->text(),
              QStringLiteral("Included"));
    // Done has to clear both sides: the model's inspected document and the page's sheet. An id
    // left behind would mean that a preview is still wanted.
    click(sheet->doneButton());
    EXPECT_FALSE(onMain([&] { return library->inspectedDocumentID().has_value(); }));
    EXPECT_EQ(page()->previewSheet(), nullptr);
}

TEST_F(ModesChooserTest, CancelOrThePageGoingAwayLeavesNoAdmission) {
    // Each row is one way to end an open chooser without a file. The loop runs the same checks
    // after each, and the trace names the row that failed.
    const struct {
        const char* name;
        std::function<void(ModesChooserTest&, QFileDialog*)> end;
    } rows[] = {
        {"cancel", [](ModesChooserTest& t, QFileDialog* d) { t.runOnMain([&] { d->reject(); }); }},
        {"escape",
         [](ModesChooserTest& t, QFileDialog* d) { t.runOnMain([&] { QTest::keyClick(d, Qt::Key_Escape); }); }},
        {"page gone", [](ModesChooserTest& t, QFileDialog*) { t.closeView(); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QFileDialog* dialog = openChooser();
        ASSERT_NE(dialog, nullptr);
        // One command is waiting while the dialog is open. This gives the later check its meaning,
        // since a gate that never held anything would pass it as well.
        EXPECT_EQ(gate_->snapshot().unclaimedPrimaryCommandIDs.size(), 1u);
        row.end(*this, dialog);
        EXPECT_TRUE(runUntil([&] { return gateClean(); }));
        // Once the page is gone there may be no draft at all, which counts as having no documents.
        EXPECT_TRUE(onMain([&] { return library->draft() ? library->draft()->documents.empty() : true; }));
        // The next row starts with no view open. After "page gone" this is a second close, so
        // closeView has to accept a view that is already closed.
        closeView();
    }
}

TEST_F(ModesChooserTest, ANewModeLibraryGetsANewPageAndTheOldOneLeavesOnce) {
    QFileDialog* dialog = openChooser();
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(gate_->snapshot().unclaimedPrimaryCommandIDs.size(), 1u);
    // A QPointer turns null when its object is destroyed, so the test can ask afterwards whether
    // the page and the dialog still exist.
    QPointer<ModesPage> old = page();
    QPointer<QFileDialog> chooser = dialog;
    // Sharing ownership keeps the old model alive after the application has dropped it. The checks
    // at the end can then read it, and its address cannot be reused by the new library.
    const std::shared_ptr<ModeLibraryModel> oldLibrary = library;

    // Signing out gives the application a mode library of its own.
    onMain([&] { model->signOutAccount(); });
    ASSERT_TRUE(runUntil([&] { return model->modeLibrary() != oldLibrary; }));
    main.runUntilIdle();
    // Objects released with deleteLater wait for a deferred-delete event, which running the loop
    // by hand may not deliver. Sending those events here destroys the old page before it is looked
    // for.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    EXPECT_TRUE(old.isNull()) << "the old page went with its library";
    ASSERT_NE(view->page(), nullptr);
    EXPECT_EQ(view->page()->library(), onMain([&] { return model->modeLibrary(); }));
    EXPECT_FALSE(view->page()->disappeared());
    // Either outcome will do: the dialog may be destroyed already or merely closed, so isVisible()
    // is asked only while it exists.
    EXPECT_TRUE(chooser.isNull() || !chooser->isVisible()) << "its chooser answered none";
    // The chooser's admission was revoked once: nothing is left on the gate.
    EXPECT_TRUE(runUntil([&] { return gateClean(); }));
    // The old model must have let go of its work too: no import still waiting for the chooser, and
    // no document left open for preview.
    EXPECT_FALSE(onMain([&] { return oldLibrary->isImporting() || oldLibrary->inspectedDocumentID().has_value(); }));
    EXPECT_TRUE(onMain([&] { return oldLibrary->draft() ? oldLibrary->draft()->documents.empty() : true; }));
}

} // namespace
} // namespace nimbra::gui::modesviewtest
