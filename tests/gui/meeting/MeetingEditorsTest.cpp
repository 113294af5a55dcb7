// The meeting page's editors over the signed-in model and the workspace
// server: the notes editor's save, a save that meets notes changed on
// another device, an unconfirmed save retried and marked reviewed; the
// transcript's correction sheet saved, cancelled by its button or Escape, and
// kept open by the window's close while dirty; the list following its newest
// line through user scrolls.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <QtGui/QWheelEvent>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QScrollBar>

#include "appcore/meeting/MeetingNotesDraftModel.hpp"
#include "gui/look/EmptyState.hpp"
#include "gui/meeting/MeetingNotesEditorView.hpp"
#include "gui/meeting/MeetingNotesView.hpp"
#include "gui/meeting/TranscriptCorrectionSheet.hpp"
#include "gui/meeting/TranscriptListArea.hpp"
#include "gui/meeting/TranscriptView.hpp"
#include "MeetingPageFixture.hpp"

namespace nimbra::gui::meetingeditorstest {
namespace {

using namespace std::chrono_literals;
using meetingpagetest::MeetingPageTest;
using testing::WorkspaceFault;

// Labels come back in menu order, so comparing the result with a full list also catches an extra
// or misplaced action. An action without text, such as a plain separator, adds an empty string and
// makes such a comparison fail.
std::vector<std::string> menuTexts(const QMenu& menu) {
    std::vector<std::string> texts;
    for (const QAction* action : menu.actions()) texts.push_back(action->text().toStdString());
    return texts;
}

class MeetingNotesEditorTest : public MeetingPageTest {
protected:
    // Replaces the whole note: everything is selected first, so the first key typed overwrites the
    // old text. Real key events are sent instead of setting the text, so the draft becomes dirty
    // the way it does for a user.
    void type(MeetingNotesEditorView* editor, const QString& text) {
        onMain([&] {
            editor->editor()->setFocus();
            editor->editor()->selectAll();
            QTest::keyClicks(editor->editor(), text);
        });
    }
    std::string status(MeetingNotesEditorView* editor) {
        return editor->statusLabel()->isVisible() ? editor->statusLabel()->text().toStdString() : "<none>";
    }
};

// Follows one draft from clean to dirty and back. The save button is hidden while the notes are
// clean, so its visibility is checked at both ends along with the status text.
TEST_F(MeetingNotesEditorTest, SaveNotesStoresTheDraftAndShowsItSaved) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    MeetingNotesEditorView* editor = openNotes(id);
    EXPECT_EQ(status(editor), "Saved");
    EXPECT_FALSE(editor->saveButton()->isVisible());
    EXPECT_TRUE(editor->editor()->isEnabled());

    type(editor, QStringLiteral("Follow up with finance."));
    EXPECT_EQ(status(editor), "Unsaved changes");
    EXPECT_TRUE(editor->saveButton()->isEnabled());
    EXPECT_TRUE(editor->discardButton()->isEnabled());
    onMain([&] { QTest::mouseClick(editor->saveButton(), Qt::LeftButton); });
    // The save finishes some time after the click. The wait is on the model, and the idle run
    // after it lets the view catch up before its labels are read.
    ASSERT_TRUE(runUntil([&] { return !model->meetingNotesDrafts()->isSaving(id); }));
    main.runUntilIdle();
    // Reads the stored meeting, not the view: "Saved" on the label alone would not prove that the
    // text reached the store.
    EXPECT_EQ(stored(id)->noteText(), "Follow up with finance.");
    EXPECT_EQ(status(editor), "Saved");
    EXPECT_FALSE(editor->saveButton()->isVisible());
    EXPECT_EQ(editor->editor()->toPlainText(), QStringLiteral("Follow up with finance."));
    expectSettled();
}

// The order builds the conflict: the draft is typed first, then the other text is stored, then the
// draft is saved. Were the other text stored before the typing, the draft might start from it and
// there would be nothing to clash with.
TEST_F(MeetingNotesEditorTest, NotesChangedOnAnotherDeviceKeepTheDraftAndSayWhy) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    MeetingNotesEditorView* editor = openNotes(id);
    type(editor, QStringLiteral("My version."));
    const auto coordinator = coordinator_;
    // Goes straight to the coordinator, past the draft model, so the open editor plays no part in
    // this write, just as with a save from elsewhere.
    await([&] { return coordinator->saveNotes(id, "Their version."); });
    onMain([&] { QTest::mouseClick(editor->saveButton(), Qt::LeftButton); });
    // Not saving is also true before a save has begun, so the notice is required too; together
    // they mean that the save ran and was refused.
    ASSERT_TRUE(runUntil([&] { return !model->meetingNotesDrafts()->isSaving(id) && model->notice().has_value(); }));
    main.runUntilIdle();
    EXPECT_EQ(notice(), "Notes could not be saved. Your draft remains available. These notes changed on another "
                        "device. Your draft is preserved. Discard it to load the saved notes.");
    // The refused save must change neither side: the editor keeps its text and stays unsaved, and
    // the store keeps the other device's text.
    EXPECT_EQ(editor->editor()->toPlainText(), QStringLiteral("My version."));
    EXPECT_EQ(status(editor), "Unsaved changes");
    EXPECT_EQ(stored(id)->noteText(), "Their version.");
    // Discarding loads the saved notes.
    onMain([&] { QTest::mouseClick(editor->discardButton(), Qt::LeftButton); });
    // The saved notes are waited for through the editor's own text, because that is the last thing
    // to change after the discard.
    ASSERT_TRUE(runUntil([&] { return editor->editor()->toPlainText() == QStringLiteral("Their version."); }));
    expectSettled();
}

// A save whose reply is lost may or may not have been stored, so it stays listed as an unresolved
// issue. Cancel in the confirmation must keep that issue, and only "Mark reviewed" may clear it.
TEST_F(MeetingNotesEditorTest, AnUnconfirmedSaveIsRetriedOrMarkedReviewed) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    MeetingNotesEditorView* editor = openNotes(id);
    type(editor, QStringLiteral("First try."));
    // Has to come before the click, because it affects the next write, and here that is the save.
    loseTheNextWritesReply();
    onMain([&] { QTest::mouseClick(editor->saveButton(), Qt::LeftButton); });
    // Waits for the issue itself, since the row with the retry and resolve buttons depends on it
    // and not on the save having ended.
    ASSERT_TRUE(runUntil([&] { return !model->meetingNotesDrafts()->unresolvedIssues(id).empty(); }));
    main.runUntilIdle();
    ASSERT_TRUE(editor->unconfirmedRow()->isVisible());
    EXPECT_TRUE(editor->retryButton()->isEnabled());
    EXPECT_TRUE(editor->resolveButton()->isEnabled());

    // "Mark reviewed" through its confirmation.
    onMain([&] { QTest::mouseClick(editor->resolveButton(), Qt::LeftButton); });
    // Read right after the click with no wait: the alert must already exist when the click
    // returns.
    NimbraAlert* alert = editor->resolutionAlert();
    ASSERT_NE(alert, nullptr);
    alertlook::expectAppAlert(alert);
    EXPECT_EQ(alert->heading(), QStringLiteral("Resolve this pending change?"));
    // The prefix stops just before the revision, so the check doesn't depend on its value. After
    // it the body carries the text of the save in doubt, which lets the user recognise which save
    // is meant.
    EXPECT_TRUE(alert->body().startsWith(QStringLiteral("Weekly sync \u00B7 note revision ")));
    EXPECT_TRUE(alert->body().contains(QStringLiteral("\nFirst try.\n\nThis marks this earlier save as reviewed.")));
    // Cancel leaves it in place.
    onMain([&] { button(alert, QStringLiteral("Cancel"))->click(); });
    main.runUntilIdle();
    EXPECT_TRUE(editor->unconfirmedRow()->isVisible());
    onMain([&] { QTest::mouseClick(editor->resolveButton(), Qt::LeftButton); });
    // Fetched again instead of reusing the earlier pointer, which belonged to the alert that
    // Cancel answered.
    alert = editor->resolutionAlert();
    ASSERT_NE(alert, nullptr);
    onMain([&] { button(alert, QStringLiteral("Mark reviewed"))->click(); });
    ASSERT_TRUE(runUntil([&] { return model->meetingNotesDrafts()->unresolvedIssues(id).empty(); }));
    main.runUntilIdle();
    EXPECT_FALSE(editor->unconfirmedRow()->isVisible());
}

// The write reaches the store and only its reply is lost, so the retry finds its own value already
// there. It must end with the already-saved notice and leave the stored text as it was.
TEST_F(MeetingNotesEditorTest, RetryEarlierSaveStoresTheEarlierValue) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    MeetingNotesEditorView* editor = openNotes(id);
    type(editor, QStringLiteral("Earlier value."));
    loseTheNextWritesReply();
    onMain([&] { QTest::mouseClick(editor->saveButton(), Qt::LeftButton); });
    ASSERT_TRUE(runUntil([&] { return !model->meetingNotesDrafts()->unresolvedIssues(id).empty(); }));
    main.runUntilIdle();
    // The connection is back for the retry.
    server().clearFaults();
    onMain([&] { QTest::mouseClick(editor->retryButton(), Qt::LeftButton); });
    // The retry sends the earlier value again; the store already holds it.
    ASSERT_TRUE(runUntil([&] {
        // Both parts are needed: not saving is also true before the retry starts. The expected
        // notice is wrapped in an optional, so a meeting without a notice simply compares unequal
        // and the wait goes on.
        return !model->meetingNotesDrafts()->isSaving(id) &&
               model->meetingNotesDrafts()->notice(id) ==
                   std::optional<std::string>(MeetingNotesDraftModel::alreadySavedNotice);
    })) << "notice: " << notice().value_or("none");
    main.runUntilIdle();
    EXPECT_EQ(editor->noticeLabel()->text().toStdString(), std::string(MeetingNotesDraftModel::alreadySavedNotice));
    EXPECT_EQ(stored(id)->noteText(), "Earlier value.");
}

// ---- Corrections ---------------------------------------------------------------

class TranscriptCorrectionTest : public MeetingPageTest {
protected:
    // The view was built on the model, so it is destroyed first, inside onMain, before the base
    // fixture takes its own parts down.
    void TearDown() override {
        onMain([&] { view.reset(); });
        MeetingPageTest::TearDown();
    }
    // A saved meeting's lines in the transcript view, as the page shows them.
    void showTranscript(SessionID id) {
        // The id must already be among the model's sessions, because its row is used directly. The
        // phase is given as recording by hand and is not taken from the row.
        onMain([&] {
            view = std::make_unique<TranscriptView>(model, model, id, options());
            view->resize(800, 500);
            // TranscriptView has a show() of its own that takes a timeline and a phase, and it
            // hides the one from QWidget. The qualified call is what puts the widget on screen.
            view->QWidget::show();
            const MeetingPresentation* row = model->sessions().find(id);
            view->show(row->timeline, CapturePhase::recording);
        });
    }
    // Opens the sheet the way a user does, through the line's context menu. A failed ASSERT inside
    // the lambda leaves only the lambda, so the method still returns view->sheet(), which is null
    // when nothing was opened; callers therefore check the pointer before using it.
    TranscriptCorrectionSheet* editLine(const std::string& lineID) {
        onMain([&] {
            const auto point = view->list()->pointOfLine(lineID);
            ASSERT_TRUE(point);
            std::unique_ptr<QMenu> menu(view->list()->menuAt(*point, nullptr));
            ASSERT_EQ(menuTexts(*menu), (std::vector<std::string>{"Copy", "Edit transcript"}));
            // Index 1 is "Edit transcript" only because the labels were compared just before; a
            // new menu item has to be reflected in both places.
            menu->actions()[1]->trigger();
        });
        return view->sheet();
    }
    // Looks at the first segment only, which is enough here because the meetings recorded for
    // these tests have a single line.
    std::string segmentText(SessionID id) { return stored(id)->segments[0].text(); }
    std::string firstLineID(SessionID id) {
        return onMain([&] { return model->sessions().find(id)->timeline[0].id; });
    }

    std::unique_ptr<TranscriptView> view;
};

// The misspelt "budgte" is the text to be corrected, so the old and new wording differ and the
// stored result shows which one won.
TEST_F(TranscriptCorrectionTest, ASavedCorrectionBecomesTheStoredText) {
    const SessionID id = recordMeeting("Weekly sync", {"We talked about the budgte."});
    showTranscript(id);
    TranscriptCorrectionSheet* sheet = editLine(firstLineID(id));
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->size(), QSize(560, 300));
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->editor()->toPlainText(), QStringLiteral("We talked about the budgte."));
    onMain([&] {
        sheet->editor()->selectAll();
        QTest::keyClicks(sheet->editor(), QStringLiteral("We talked about the budget."));
    });
    EXPECT_TRUE(onMain([&] { return sheet->draft()->isDirty(); }));
    onMain([&] { QTest::mouseClick(sheet->saveButton(), Qt::LeftButton); });
    // The sheet goes away once its save has succeeded, so its absence is the signal that the
    // stored text can be read.
    ASSERT_TRUE(runUntil([&] { return view->sheet() == nullptr; })) << "the sheet stayed after its save";
    EXPECT_EQ(segmentText(id), "We talked about the budget.");
    expectSettled();
}

// Three ways out of a dirty sheet are told apart: the window's close is refused,
// closeWithoutSaving() removes the sheet but keeps the draft, and Cancel or Escape removes the
// sheet and drops the draft. The stored line stays "Status round." through all of them.
TEST_F(TranscriptCorrectionTest, CancelAndEscapeRestoreTheLineAndTheWindowsCloseKeepsADirtySheet) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    showTranscript(id);
    const std::string line = firstLineID(id);
    TranscriptCorrectionSheet* sheet = editLine(line);
    ASSERT_NE(sheet, nullptr);
    // Nothing is selected first, so the keys go in at the cursor. The later "Status round.
    // Edited." shows that a new sheet puts the cursor at the end of the line.
    onMain([&] { QTest::keyClicks(sheet->editor(), QStringLiteral(" Edited.")); });
    onMain([&] { sheet->close(); });
    main.runUntilIdle();
    ASSERT_EQ(view->sheet(), sheet) << "a dirty sheet was dismissed by the window's close";
    EXPECT_TRUE(sheet->isVisible());

    // The sheet goes with its list; reopening the line shows the unsaved text.
    onMain([&] { sheet->closeWithoutSaving(); });
    ASSERT_TRUE(runUntil([&] { return view->sheet() == nullptr; }));
    sheet = editLine(line);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->editor()->toPlainText(), QStringLiteral("Status round. Edited."));

    // The Cancel button and Escape each take the line's text back as the
    // saved state and close the sheet.
    const std::vector<std::pair<const char*, std::function<void(TranscriptCorrectionSheet*)>>> cancels = {
        {"Cancel", [](TranscriptCorrectionSheet* s) { QTest::mouseClick(s->cancelButton(), Qt::LeftButton); }},
        {"Escape", [](TranscriptCorrectionSheet* s) { QTest::keyClick(s, Qt::Key_Escape); }},
    };
    // The first round, Cancel, uses the sheet already open with " Edited." in it. It leaves the
    // pointer null, so the second round, Escape, opens the line anew and types " Again." to make
    // it dirty.
    for (const auto& [name, cancel] : cancels) {
        SCOPED_TRACE(name);
        if (!sheet) {
            sheet = editLine(line);
            ASSERT_NE(sheet, nullptr);
            onMain([&] { QTest::keyClicks(sheet->editor(), QStringLiteral(" Again.")); });
        }
        // A clean sheet closes on Escape as well, so without unsaved text the round would prove
        // nothing about restoring the line.
        ASSERT_TRUE(onMain([&] { return sheet->draft()->isDirty(); }));
        onMain([&] { cancel(sheet); });
        ASSERT_TRUE(runUntil([&] { return view->sheet() == nullptr; })) << "the sheet stayed open";
        sheet = nullptr;
        EXPECT_EQ(segmentText(id), "Status round.");
        // The gate's list of editors may still hold entries, but none may be a transcript
        // correction with unsaved text, or the cancelled edit would still count as pending work.
        for (const auto& editor : gate_->snapshot().editorPresence) {
            EXPECT_FALSE(editor.purpose == ApplicationEditorPurpose::transcriptCorrection && editor.dirty);
        }
        // Opening the line once more separates a dropped draft from a hidden one: after
        // closeWithoutSaving() the edit came back, after a cancel it must not.
        TranscriptCorrectionSheet* reopened = editLine(line);
        ASSERT_NE(reopened, nullptr);
        EXPECT_EQ(reopened->editor()->toPlainText(), QStringLiteral("Status round."));
        onMain([&] { reopened->closeWithoutSaving(); });
        ASSERT_TRUE(runUntil([&] { return view->sheet() == nullptr; }));
    }
    // A clean sheet closes with Escape.
    sheet = editLine(line);
    ASSERT_NE(sheet, nullptr);
    onMain([&] { QTest::keyClick(sheet, Qt::Key_Escape); });
    EXPECT_TRUE(runUntil([&] { return view->sheet() == nullptr; }));
}

// The session id is random and the entries are handed straight to the view, so no meeting has to
// be recorded. The second argument of speech() is what differs between A and C: false gives a line
// that can be corrected, true a live one.
TEST_F(TranscriptCorrectionTest, LiveLinesAndGapsOfferNoCorrection) {
    onMain([&] {
        view = std::make_unique<TranscriptView>(model, model, SessionID{UUID::random()}, options());
        view->resize(800, 500);
        view->QWidget::show();
        view->show(SharedList<TimelineEntry>({
                       {"A", 1, "Final words.", TimelineEntry::Kind::speech("Microphone", false)},
                       {"B", 40, "No transcript while paused.", TimelineEntry::Kind::gap()},
                       {"C", 50, "still speaking", TimelineEntry::Kind::speech("Microphone", true)},
                   }),
                   CapturePhase::recording);
        // A gap has no menu; a live line can be copied, not corrected.
        const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
            {"A", {"Copy", "Edit transcript"}},
            {"B", {}},
            {"C", {"Copy"}},
        };
        for (const auto& [line, expected] : cases) {
            const auto point = view->list()->pointOfLine(line);
            ASSERT_TRUE(point) << line;
            // The menu is dereferenced for the gap too, so menuAt() has to return an empty menu
            // for B and not null.
            std::unique_ptr<QMenu> menu(view->list()->menuAt(*point, nullptr));
            EXPECT_EQ(menuTexts(*menu), expected) << line;
        }
    });
}

// ---- Following the newest line -----------------------------------------------------

SharedList<TimelineEntry> lines(int count, int first = 0) {
    // Entries sit 40 apart: lines(60) gives L0 at 0 up to L59 at 2360, and lines(2, 5) gives L5 at
    // 200 and L6 at 240. The entries N1 to N3 added later start at 6000, so they come after all of
    // these.
    SharedList<TimelineEntry> timeline;
    for (int index = first; index < first + count; ++index) {
        timeline.push_back({"L" + std::to_string(index), index * 40.0, "Line number " + std::to_string(index),
                            TimelineEntry::Kind::speech("Microphone", false)});
    }
    return timeline;
}

// One view goes through the whole sequence, and each step starts from the scroll position and
// follow state the last one left. Moving or removing a step changes what the later ones check.
TEST_F(TranscriptCorrectionTest, TheListFollowsItsNewestLineUntilTheUserScrollsAway) {
    onMain([&] {
        view = std::make_unique<TranscriptView>(model, model, SessionID{UUID::random()}, options());
        view->resize(700, 400);
        view->QWidget::show();
    });
    SharedList<TimelineEntry> timeline = lines(60);
    onMain([&] { view->show(timeline, CapturePhase::recording); });
    QScrollBar* bar = view->list()->verticalScrollBar();
    // With no scroll range, value and maximum would both be 0 and the check for the newest line
    // would pass without meaning anything.
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum()) << "an active meeting opens at its newest line";
    EXPECT_FALSE(view->jumpButton()->isVisible());
    // Fewer blocks painted than the 60 lines in the list shows that lines out of view are skipped.
    EXPECT_LT(view->list()->paintedBlocksForTesting(), 60u);

    // A new line keeps the newest line in view.
    timeline.push_back({"N1", 6000, "Another line.", TimelineEntry::Kind::speech("Microphone", false)});
    onMain([&] { view->show(timeline, CapturePhase::recording); });
    EXPECT_EQ(bar->value(), bar->maximum());

    // The user drags the slider far up and lets go there.
    onMain([&] {
        // setValue() alone looks the same as a scroll made by the program. The pressed and
        // released signals around it are what mark the move as the user's.
        Q_EMIT bar->sliderPressed();
        bar->setValue(bar->maximum() / 3);
        Q_EMIT bar->sliderReleased();
    });
    EXPECT_FALSE(view->list()->follow().followLatest());
    EXPECT_TRUE(view->jumpButton()->isVisible());
    // The new line makes the maximum grow, so the position is compared with this saved value and
    // not with the end of the bar.
    const int held = bar->value();
    timeline.push_back({"N2", 6100, "Yet another line.", TimelineEntry::Kind::speech("Microphone", false)});
    onMain([&] { view->show(timeline, CapturePhase::recording); });
    EXPECT_EQ(bar->value(), held) << "a new line pulled the list down";

    // The wheel brings it back within 40 points; following resumes when the scroll is quiet.
    onMain([&] {
        // The wheel event marks the scroll as the user's, with -120 being one notch down. The bar
        // is then set to 10 short of its end, inside the 40, so the result doesn't depend on how
        // far a notch moves the list.
        QWheelEvent wheel(QPointF(50, 50), view->list()->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, -120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(view->list()->viewport(), &wheel);
        bar->setValue(bar->maximum() - 10);
    });
    // Being near the end is not enough while the user still scrolls; following comes back only
    // once the quiet timer has fired.
    EXPECT_TRUE(view->list()->follow().userIsScrolling());
    fireQuietTimer();
    EXPECT_TRUE(view->list()->follow().followLatest());
    EXPECT_FALSE(view->jumpButton()->isVisible());

    // Away again with a key, then "Jump to latest".
    onMain([&] {
        view->list()->setFocus();
        QTest::keyClick(view->list(), Qt::Key_Home);
    });
    // The key press counts as a user scroll too, so it is brought to its end before the position
    // is checked: the list must stay at the top and not jump back.
    fireQuietTimer();
    EXPECT_EQ(bar->value(), 0);
    EXPECT_TRUE(view->jumpButton()->isVisible());
    onMain([&] { QTest::mouseClick(view->jumpButton(), Qt::LeftButton); });
    // The jump takes effect at once, with no quiet timer needed.
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_FALSE(view->jumpButton()->isVisible());

    // The meeting stops: no button, no bottom inset, nothing moves by itself.
    onMain([&] {
        // The list is moved to the top while the meeting is still active, so any jump to the
        // newest line after the stop would show as a value other than 0.
        Q_EMIT bar->sliderPressed();
        bar->setValue(0);
        Q_EMIT bar->sliderReleased();
    });
    // Measured with the same timeline just before the phase changes, so the difference in height
    // can only come from the bottom inset.
    const int contentWhileActive = view->list()->contentHeight();
    onMain([&] { view->show(timeline, CapturePhase::completed); });
    EXPECT_FALSE(view->jumpButton()->isVisible());
    EXPECT_EQ(view->list()->contentHeight(), contentWhileActive - TranscriptListArea::activeBottomInset);
    timeline.push_back({"N3", 6200, "After the stop.", TimelineEntry::Kind::speech("Microphone", false)});
    onMain([&] { view->show(timeline, CapturePhase::completed); });
    EXPECT_EQ(bar->value(), 0);
}

TEST_F(TranscriptCorrectionTest, AnEmptyTimelineShowsWhatTheMeetingIsDoing) {
    onMain([&] {
        view = std::make_unique<TranscriptView>(model, model, SessionID{UUID::random()}, options());
        view->show(SharedList<TimelineEntry>(), CapturePhase::recording);
        ASSERT_NE(view->emptyState(), nullptr);
        EXPECT_EQ(view->emptyState()->title(), QStringLiteral("Listening for speech"));
        for (CapturePhase phase : {CapturePhase::preparing, CapturePhase::paused, CapturePhase::stopping}) {
            // The empty state is asked for again after each show(), so the check holds whether the
            // view updates the old one or puts in another.
            view->show(SharedList<TimelineEntry>(), phase);
            EXPECT_EQ(view->emptyState()->title(), QStringLiteral("No transcript yet")) << rawValue(phase);
            EXPECT_EQ(view->emptyState()->detail(),
                      QStringLiteral("Any finalized transcript from this session will appear here."));
        }
    });
}

} // namespace
} // namespace nimbra::gui::meetingeditorstest
