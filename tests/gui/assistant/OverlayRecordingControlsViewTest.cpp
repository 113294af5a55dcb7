// The overlay's recording row on screen: what each button shows in each
// capture state (text, symbol, accessible name, tooltip, enabled, shown),
// and that presses leave the row as signals.

#include <gtest/gtest.h>

#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include "gui/assistant/OverlayRecordingControlsView.hpp"

namespace nimbra::gui::overlayrecordingcontrolsviewtest {
namespace {

// Each test drives one real view by passing an input through
// OverlayRecordingControlsPolicy::controls and handing the result to apply, so policy and view are
// checked together. A table row holds the input flags first and the look they must produce after
// them. The table test then reads the child widgets, found by object name, and compares them with
// that row. The click test uses signal spies on the view and applies two inputs in turn, one that
// allows both actions and one that refuses them.
struct Row {
    const char* name;
    CapturePhase phase;
    CoordinatorOperation operation;
    bool canStop;
    bool canStart;
    bool canPause;
    bool saving;
    // Start/stop.
    const char* title;
    // Compared with the button's "symbol" property, because an icon's pixels can't say which
    // symbol was drawn.
    const char* symbol;
    const char* accessibleName;
    bool enabled;
    // Pause/resume: empty when hidden.
    const char* pauseTitle;
    const char* pauseSymbol;
    // Read only when pauseTitle is not empty, so the false in the rows with a hidden button is a
    // filler.
    bool pauseEnabled;
};

TEST(OverlayRecordingControlsView, EachCaptureStateShowsItsButtons) {
    // The order matters: one view runs through all rows, so each row also proves that the previous
    // look is replaced. The saving icon shown by "recording, saving" must be gone in "paused,
    // cannot resume now", and the Resume button of that row must be gone in "stopping".
    const Row rows[] = {
        {"setup not ready", CapturePhase::idle, CoordinatorOperation::idle, false, false, false, false, "Record",
         "record.circle", "Start recording", false, "", "", false},
        {"ready", CapturePhase::idle, CoordinatorOperation::idle, false, true, false, false, "Record",
         "record.circle", "Start recording", true, "", "", false},
        {"preparing", CapturePhase::preparing, CoordinatorOperation::preparing, true, false, false, false, "Cancel",
         "stop.fill", "Cancel recording preparation", true, "", "", false},
        {"recording, saving", CapturePhase::recording, CoordinatorOperation::idle, true, false, true, true, "Stop",
         "stop.fill", "Stop recording", true, "Pause", "pause.fill", true},
        {"paused, cannot resume now", CapturePhase::paused, CoordinatorOperation::idle, true, false, false, false,
         "Stop", "stop.fill", "Stop recording", true, "Resume", "play.fill", false},
        {"stopping", CapturePhase::stopping, CoordinatorOperation::stopping, false, false, false, true, "Stopping…",
         "stop.fill", "Stop recording", false, "", "", false},
    };
    OverlayRecordingControlsView view;
    // A child widget reports isVisible() as false while its window is hidden, so without this the
    // visibility checks below would fail for shown buttons.
    view.show();
    auto* startStop = view.findChild<QToolButton*>(QStringLiteral("startStopButton"));
    auto* pauseResume = view.findChild<QPushButton*>(QStringLiteral("pauseResumeButton"));
    auto* saving = view.findChild<QLabel*>(QStringLiteral("savingIcon"));
    // The pointers are used in every row, so a missing or renamed child ends the test here instead
    // of crashing in the loop.
    ASSERT_NE(startStop, nullptr);
    ASSERT_NE(pauseResume, nullptr);
    ASSERT_NE(saving, nullptr);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh input for each row keeps flags from leaking between rows; only the view carries
        // state over.
        OverlayRecordingControlsInput input;
        input.phase = row.phase;
        input.captureOperation = row.operation;
        input.canStopOrCancelCapture = row.canStop;
        input.canStartSession = row.canStart;
        input.canPauseOrResumeCapture = row.canPause;
        input.isSavingTranscript = row.saving;
        // Set for every row, though only "stopping" expects it as the title. The other rows thus
        // prove that the label stays out of their button text.
        input.captureStatusLabel = "Stopping…";
        view.apply(OverlayRecordingControlsPolicy::controls(input));

        EXPECT_EQ(startStop->text(), QString::fromUtf8(row.title));
        EXPECT_EQ(startStop->property("symbol").toString(), QString::fromUtf8(row.symbol));
        EXPECT_FALSE(startStop->icon().isNull());
        EXPECT_EQ(startStop->accessibleName(), QString::fromUtf8(row.accessibleName));
        // Only the phase picks the tooltip: "preparing" shows "Cancel" but still expects the stop
        // tooltip.
        EXPECT_EQ(startStop->toolTip(), QString::fromUtf8(row.phase == CapturePhase::idle
                                                               ? "Start a meeting with microphone and computer audio."
                                                               : "Stop this meeting. Its chat stays visible."));
        EXPECT_EQ(startStop->isEnabled(), row.enabled);
        EXPECT_EQ(startStop->focusPolicy(), Qt::NoFocus);

        // An empty title stands for a hidden button. For "preparing" the first character is '\0',
        // so pauseShown is false and only the invisibility is checked; for "recording, saving" it
        // is 'P', so text, symbol, names and height are checked too.
        const bool pauseShown = *row.pauseTitle != '\0';
        EXPECT_EQ(pauseResume->isVisible(), pauseShown);
        if (pauseShown) {
            EXPECT_EQ(pauseResume->text(), QString::fromUtf8(row.pauseTitle));
            EXPECT_EQ(pauseResume->property("symbol").toString(), QString::fromUtf8(row.pauseSymbol));
            EXPECT_FALSE(pauseResume->icon().isNull());
            // Pause is shown only in the recording and paused rows, so testing for paused is
            // enough to choose the wording.
            EXPECT_EQ(pauseResume->accessibleName(),
                      row.phase == CapturePhase::paused ? "Resume recording" : "Pause recording");
            EXPECT_EQ(pauseResume->toolTip(), row.phase == CapturePhase::paused
                                                  ? "Resume this meeting."
                                                  : "Pause audio capture without ending this meeting.");
            EXPECT_EQ(pauseResume->isEnabled(), row.pauseEnabled);
            EXPECT_EQ(pauseResume->focusPolicy(), Qt::NoFocus);
            // The capsule and the plain button beside it: one height.
            EXPECT_EQ(pauseResume->height(), startStop->height());
        }

        EXPECT_EQ(saving->isVisible(), row.saving);
        if (row.saving) {
            EXPECT_EQ(saving->accessibleName(), "Saving transcript");
            EXPECT_EQ(saving->toolTip(), "Saving transcript. New speech remains available to Assist.");
            EXPECT_FALSE(saving->pixmap().isNull());
        }
        // The row is as wide as what it shows: nothing is cut.
        EXPECT_GE(startStop->width(), startStop->sizeHint().width());
    }
}

TEST(OverlayRecordingControlsView, PressesLeaveTheRowAsSignalsOnlyWhenEnabled) {
    OverlayRecordingControlsView view;
    view.show();
    // A spy counts only what is emitted after it is made, so both exist before the first click.
    QSignalSpy startStop(&view, &OverlayRecordingControlsView::startStopPressed);
    QSignalSpy pauseResume(&view, &OverlayRecordingControlsView::pauseResumePressed);
    auto* startButton = view.findChild<QToolButton*>(QStringLiteral("startStopButton"));
    auto* pauseButton = view.findChild<QPushButton*>(QStringLiteral("pauseResumeButton"));

    OverlayRecordingControlsInput input;
    input.phase = CapturePhase::recording;
    input.canStopOrCancelCapture = true;
    input.canPauseOrResumeCapture = true;
    view.apply(OverlayRecordingControlsPolicy::controls(input));
    // The click is delivered before mouseClick returns, so the counts can be read right after it
    // without running the event loop.
    QTest::mouseClick(startButton, Qt::LeftButton);
    QTest::mouseClick(pauseButton, Qt::LeftButton);
    EXPECT_EQ(startStop.count(), 1);
    EXPECT_EQ(pauseResume.count(), 1);

    // The same input is reused with the phase still recording, so the two permissions are the only
    // difference from the first round.
    input.canStopOrCancelCapture = false;
    input.canPauseOrResumeCapture = false;
    view.apply(OverlayRecordingControlsPolicy::controls(input));
    QTest::mouseClick(startButton, Qt::LeftButton);
    QTest::mouseClick(pauseButton, Qt::LeftButton);
    // Counts add up over the whole test: staying at 1 means the second click emitted nothing,
    // while a click that got through would make it 2.
    EXPECT_EQ(startStop.count(), 1);
    EXPECT_EQ(pauseResume.count(), 1);
}

} // namespace
} // namespace nimbra::gui::overlayrecordingcontrolsviewtest
