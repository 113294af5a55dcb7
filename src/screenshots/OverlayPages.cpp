// The overlay's recording row in each capture state (the whole overlay is
// pictured with the assistant's pages).
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QLabel>

#include "appcore/app/OverlayRecordingControls.hpp"
#include "gui/assistant/OverlayRecordingControlsView.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/TextStyles.hpp"
#include "screenshots/ScreenshotPages.hpp"

namespace nimbra::screenshots {

namespace {

// Fills in the policy's input and returns the state the policy derives from it, so the rows show
// the application's own decisions rather than states written by hand. The two defaulted arguments
// cover the common row: no status text, and a session that may start.
OverlayRecordingControlsState overlayPageControls(CapturePhase phase, CoordinatorOperation operation, bool canStop,
                                                  bool saving, const char* status = "", bool canStart = true) {
    OverlayRecordingControlsInput input;
    input.phase = phase;
    input.captureOperation = operation;
    input.canStopOrCancelCapture = canStop;
    input.canStartSession = canStart;
    // The same for each row, idle and stopping included, so the differences between rows come from
    // the arguments alone.
    input.canPauseOrResumeCapture = true;
    input.isSavingTranscript = saving;
    input.captureStatusLabel = status;
    return OverlayRecordingControlsPolicy::controls(input);
}

} // namespace

std::unique_ptr<QWidget> makeOverlayControlsPage() {
    struct Case {
        const char* caption;
        OverlayRecordingControlsState state;
    };
    // Rows appear in this order. Phase and operation vary separately: "Paused" and "Resuming"
    // share the paused phase and differ in the operation, while the two "Recording" rows differ
    // only in the saving flag.
    const Case cases[] = {
        {"No meeting", overlayPageControls(CapturePhase::idle, CoordinatorOperation::idle, false, false)},
        {"No meeting, audio not ready",
         overlayPageControls(CapturePhase::idle, CoordinatorOperation::idle, false, false, "", false)},
        {"Preparing, can be cancelled",
         overlayPageControls(CapturePhase::preparing, CoordinatorOperation::preparing, true, false)},
        {"Recording", overlayPageControls(CapturePhase::recording, CoordinatorOperation::idle, true, false)},
        {"Recording, saving transcript",
         overlayPageControls(CapturePhase::recording, CoordinatorOperation::idle, true, true)},
        {"Paused", overlayPageControls(CapturePhase::paused, CoordinatorOperation::idle, true, false)},
        {"Resuming, can be cancelled",
         overlayPageControls(CapturePhase::paused, CoordinatorOperation::resuming, true, false)},
        {"Stopping", overlayPageControls(CapturePhase::stopping, CoordinatorOperation::stopping, false, true,
                                         "Stopping…")},
    };
    auto page = std::make_unique<QWidget>();
    page->setAutoFillBackground(true);
    // The automatic background fill paints with the Window role, so changing that role in a copy
    // and setting it back is what colours the page.
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, gui::NimbraTheme::surface());
    page->setPalette(palette);
    auto* grid = new QGridLayout(page.get());
    grid->setContentsMargins(16, 16, 16, 16);
    grid->setHorizontalSpacing(24);
    grid->setVerticalSpacing(12);
    int row = 0;
    for (const auto& entry : cases) {
        auto* caption = new QLabel(QString::fromUtf8(entry.caption), page.get());
        caption->setFont(gui::TextStyles::font(gui::TextStyle::callout));
        caption->setPalette(gui::NimbraTheme::secondaryTextPalette(caption->palette()));
        auto* controls = new gui::OverlayRecordingControlsView(page.get());
        controls->apply(entry.state);
        grid->addWidget(caption, row, 0, Qt::AlignVCenter);
        // Aligned left, the controls keep their own width; without it they would be stretched over
        // the whole column, which takes the spare width below.
        grid->addWidget(controls, row, 1, Qt::AlignLeft | Qt::AlignVCenter);
        // Ends one past the last filled row, 8 after the eight cases, and that empty row takes the
        // stretch.
        ++row;
    }
    grid->setColumnStretch(1, 1);
    // The rows stay at the top of a page laid out taller than they need.
    grid->setRowStretch(row, 1);
    return page;
}

} // namespace nimbra::screenshots
