// The editor sheet of generated notes over the real application model:
// typing into the draft, a refused over-long paste, saving (closing only on
// a clean draft), typing during a save, the meeting's deletion, Cancel and
// Escape, and a sheet whose draft could not be opened.

#include <gtest/gtest.h>

#include <QtCore/QPointer>
#include <QtTest/QTest>
#include <QtWidgets/QPlainTextEdit>

#include "appcore/reply/GeneratedNotesText.hpp"
#include "gui/assistant/GeneratedNotesEditor.hpp"
#include "gui/assistant/GeneratedNotesTestFixture.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::gui::generatednoteseditortest {
namespace {

using generatednotestest::GeneratedNotesTest;
using namespace std::chrono_literals;

// Drives the notes editor with key presses and clicks, and compares three places: the text in the
// widget, the draft held by the workspace, and the edits saved in the request's record. openEditor
// must run first in most tests, because it sets the identity and the sheet that the other helpers
// use. The sheet can vanish when it closes, so it is held by a QPointer and closed() accepts a
// null one. Model access and key events go through onMain, so they run on the model's main
// executor.
class GeneratedNotesEditorTest : public GeneratedNotesTest {
protected:
    // Generates notes and opens their editor from the area's "Edit notes".
    void openEditor() {
        identity = generateNotes();
        GeneratedNotesView* view = makeArea();
        click(find<QPushButton>(find(view, "currentVersion"), "editNotes"));
        sheet = view->editorSheet();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
        EXPECT_TRUE(sheet->isVisible());
    }

    // Reads the workspace's copy, not the widget's. Without an open draft it is nullopt, which
    // differs from an empty text.
    std::optional<std::string> draft() {
        return onMain([&] { return model->assistantWorkspace()->drafts()->generatedText(identity); });
    }
    bool dirty() {
        return onMain([&] { return model->assistantWorkspace()->drafts()->generatedIsDirty(identity); });
    }
    std::string shownText() { return sheet->editor()->toPlainText().toStdString(); }
    void type(const QString& keys) {
        onMain([&] { QTest::keyClicks(sheet->editor(), keys); });
    }
    // Runs queued work first, since closing may finish only after the event that asked for it.
    bool closed() {
        main.runUntilIdle();
        return sheet.isNull() || !sheet->isVisible();
    }

    // A placeholder with fresh IDs that matches no request until generateNotes supplies the real
    // identity.
    AssistantRequestIdentity identity{AssistantOwner::meeting(SessionID::make()), RequestID::make()};
    QPointer<GeneratedNotesEditor> sheet;
};

TEST_F(GeneratedNotesEditorTest, TypingGoesIntoTheDraftAndReturnBreaksLines) {
    openEditor();
    // The expected text comes from the same function applied to the stored notes, so this checks
    // what the editor starts with and not how notes are formatted.
    const std::string generated = onMain([&] {
        return generatedNotesText(*model->assistantWorkspace()->record(identity)->generatedNotes);
    });
    EXPECT_EQ(shownText(), generated);
    EXPECT_EQ(draft(), generated);
    EXPECT_FALSE(dirty());

    // The expected text appends to the generated one, so the cursor has to stand at its end before
    // typing.
    onMain([&] { sheet->editor()->moveCursor(QTextCursor::End); });
    type(QStringLiteral(" Checked"));
    onMain([&] { QTest::keyClick(sheet->editor(), Qt::Key_Return); });
    type(QStringLiteral("Next"));
    EXPECT_EQ(draft(), generated + " Checked\nNext");
    EXPECT_EQ(shownText(), generated + " Checked\nNext");
    EXPECT_TRUE(dirty());
    EXPECT_TRUE(sheet->isVisible()) << "Return does not save";
}

TEST_F(GeneratedNotesEditorTest, AnOverLongPasteIsRefusedAndTheTextAndCursorStay) {
    openEditor();
    onMain([&] { sheet->editor()->moveCursor(QTextCursor::End); });
    // Makes the draft differ from the generated text, so a refusal that fell back to the generated
    // notes would be noticed.
    type(QStringLiteral("!"));
    const std::string before = shownText();
    const int cursor = sheet->editor()->textCursor().position();
    onMain([&] {
        sheet->editor()->selectAll();
        // One byte over the limit: "x" takes one byte in UTF-8, so 65,537 characters are 65,537
        // bytes. With everything selected, an accepted paste would have replaced the whole text.
        sheet->editor()->insertPlainText(QString(65'537, QLatin1Char('x')));
    });
    EXPECT_EQ(shownText(), before);
    EXPECT_EQ(draft(), before);
    EXPECT_EQ(sheet->editor()->textCursor().position(), cursor);
    const QLabel* notice = sheet->findChild<QLabel*>(QStringLiteral("editorDraftNotice"));
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisibleTo(sheet));
    EXPECT_EQ(notice->text().toStdString(), "Edited notes can contain at most 65,536 UTF-8 bytes.");
    // Exactly at the limit it is taken.
    onMain([&] {
        sheet->editor()->selectAll();
        sheet->editor()->insertPlainText(QString(65'536, QLatin1Char('y')));
    });
    // The limit is inclusive: 65,536 one-byte characters fit, and they replace the whole selected
    // text.
    EXPECT_EQ(draft(), std::string(65'536, 'y'));
}

TEST_F(GeneratedNotesEditorTest, CtrlReturnSavesAndTheSheetClosesOnceTheDraftIsClean) {
    openEditor();
    onMain([&] { sheet->editor()->moveCursor(QTextCursor::End); });
    type(QStringLiteral(" Reviewed."));
    const std::string edited = shownText();
    QPushButton* save = sheet->findChild<QPushButton*>(QStringLiteral("editorSave"));
    EXPECT_TRUE(save->isDefault());
    onMain([&] { QTest::keyClick(sheet->editor(), Qt::Key_Return, Qt::ControlModifier); });
    EXPECT_EQ(shownText(), edited) << "Ctrl+Return adds no line";
    // The sheet stays until the save is through, so this waits for it, and a sheet already deleted
    // counts as closed.
    ASSERT_TRUE(runUntil([&] { return sheet.isNull() || !sheet->isVisible(); }, 30s));
    // Copies the record out on the main executor, so the checks below do not read the model's own
    // object.
    const auto record = onMain([&] { return *model->assistantWorkspace()->record(identity); });
    ASSERT_EQ(record.notesEdits.size(), 1u);
    EXPECT_EQ(record.notesEdits.back().text, edited);
    expectSettled();
}

TEST_F(GeneratedNotesEditorTest, TypingDuringASaveKeepsTheSheetOpenWithTheNewerDraft) {
    openEditor();
    onMain([&] { sheet->editor()->moveCursor(QTextCursor::End); });
    type(QStringLiteral(" One."));
    const std::string saved = shownText();
    // Scripted before the click, so that the save is still under way while the next words are
    // typed.
    server().scriptFaults({testing::WorkspaceFault::delayed("put", 1500ms)});
    QPushButton* save = sheet->findChild<QPushButton*>(QStringLiteral("editorSave"));
    QPushButton* cancel = sheet->findChild<QPushButton*>(QStringLiteral("editorCancel"));
    click(save);
    ASSERT_TRUE(sheet->saving());
    EXPECT_FALSE(save->isEnabled());
    EXPECT_FALSE(cancel->isEnabled());
    // Save and Cancel are off during a save but the editor is not, so these keys still reach the
    // draft.
    type(QStringLiteral(" Two."));
    EXPECT_EQ(draft(), saved + " Two.");

    // Ends when the save does. The null check makes a sheet that closed by mistake time out here
    // instead of being dereferenced.
    ASSERT_TRUE(runUntil([&] { return sheet && !sheet->saving(); }, 30s));
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(dirty());
    EXPECT_EQ(shownText(), saved + " Two.");
    EXPECT_TRUE(save->isEnabled());
    // The save took the text as it was at the click, ending in " One."; the draft ends in " One.
    // Two." and so remains dirty.
    EXPECT_EQ(onMain([&] { return model->assistantWorkspace()->record(identity)->notesEdits.back().text; }), saved);
}

TEST_F(GeneratedNotesEditorTest, AMeetingBeingDeletedClosesTheSheetAndKeepsTheDraft) {
    openEditor();
    type(QStringLiteral("Kept "));
    const std::optional<std::string> kept = draft();
    onMain([&] { AppModelTestAccess::setDeleting(*model, {meetingID}); });
    EXPECT_TRUE(closed());
    EXPECT_EQ(draft(), kept);
    onMain([&] { AppModelTestAccess::setDeleting(*model, {}); });
    // The draft outlives its sheet, so the test discards it itself once the meeting is no longer
    // marked as being deleted.
    EXPECT_TRUE(onMain([&] { return model->assistantWorkspace()->drafts()->discardGenerated(identity); }));
}

TEST_F(GeneratedNotesEditorTest, CancelAndEscapeDiscardTheDraftAndClose) {
    // Each round generates its own notes, so the second starts with a new identity and a new
    // draft.
    for (const bool escape : {false, true}) {
        openEditor();
        type(QStringLiteral("Thrown away "));
        if (escape) {
            onMain([&] { QTest::keyClick(sheet->editor(), Qt::Key_Escape); });
        } else {
            click(sheet->findChild<QPushButton*>(QStringLiteral("editorCancel")));
        }
        EXPECT_TRUE(closed()) << escape;
        // The draft is gone altogether, not merely set back to the generated text.
        EXPECT_EQ(draft(), std::nullopt) << escape;
        onMain([&] { area.reset(); });
    }
}

TEST_F(GeneratedNotesEditorTest, WithoutAnOpenDraftTheEditorIsOffAndCancelStillCloses) {
    // The steps of openEditor are written out here because the reservation has to fall between
    // generating the notes and clicking "Edit notes".
    identity = generateNotes();
    GeneratedNotesView* view = makeArea();
    // An update being prepared refuses new editors: no draft opens.
    const UpdateReservation update = gate_->reserveUpdate(UpdateOperationID::make());
    click(find<QPushButton>(find(view, "currentVersion"), "editNotes"));
    sheet = view->editorSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_FALSE(sheet->editor()->isEnabled());
    EXPECT_FALSE(sheet->findChild<QPushButton*>(QStringLiteral("editorSave"))->isEnabled());
    EXPECT_EQ(draft(), std::nullopt);

    // The click helper requires an enabled button, so this also shows that Cancel stays usable
    // while Save and the editor are off.
    click(sheet->findChild<QPushButton*>(QStringLiteral("editorCancel")));
    EXPECT_TRUE(closed());
    EXPECT_EQ(draft(), std::nullopt);
    // Gives the reservation back, so the gate no longer holds it when the fixture is torn down.
    gate_->cancelBeforeNativeHandoff(update);
}

} // namespace
} // namespace nimbra::gui::generatednoteseditortest
