/*
 * Draws one recording state as a start/stop capsule, an optional pause/resume button and an
 * optional saving icon. Once bound, a change in the model runs `refreshFromModel`, which builds a
 * fresh state and hands it to `apply`; a press travels the other way, from the button's click
 * through the view's own signal to the policy, which acts on the areas. `apply` skips a state
 * equal to the last one. The areas are held weakly, and when one is gone the row keeps what it
 * last showed.
 */
#include "gui/assistant/OverlayRecordingControlsView.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include "appcore/areas/AppCapture.hpp"
#include "appcore/areas/AppMeetingList.hpp"
#include "appcore/areas/AppOverlay.hpp"
#include "gui/look/ButtonRow.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/SymbolIcons.hpp"
#include "gui/look/TextStyles.hpp"

namespace nimbra::gui {

namespace {

constexpr int recordingControlsSpacing = 10;
constexpr int recordingSymbolSize = 16;
constexpr double capsuleFillWithCapture = 0.16;
constexpr double capsuleFillWithoutCapture = 0.1;

QString recordingText(const std::string& text) { return QString::fromStdString(text); }

} // namespace

OverlayRecordingControlsView::OverlayRecordingControlsView(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(recordingControlsSpacing);
    row->setAlignment(Qt::AlignVCenter);

    startStop_ = new QToolButton(this);
    startStop_->setObjectName(QStringLiteral("startStopButton"));
    startStop_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    startStop_->setFont(TextStyles::font(TextStyle::body, QFont::Medium));
    startStop_->setIconSize(QSize(recordingSymbolSize, recordingSymbolSize));
    startStop_->setFocusPolicy(Qt::NoFocus);
    startStop_->setCursor(Qt::PointingHandCursor);
    // Clicks are passed on as the view's own signals, so the row emits its presses with or without
    // a bound model; `bind` attaches the model to these signals.
    connect(startStop_, &QToolButton::clicked, this, &OverlayRecordingControlsView::startStopPressed);
    row->addWidget(startStop_);

    pauseResume_ = new QPushButton(this);
    pauseResume_->setObjectName(QStringLiteral("pauseResumeButton"));
    pauseResume_->setIconSize(QSize(recordingSymbolSize, recordingSymbolSize));
    pauseResume_->setFocusPolicy(Qt::NoFocus);
    connect(pauseResume_, &QPushButton::clicked, this, &OverlayRecordingControlsView::pauseResumePressed);
    row->addWidget(pauseResume_);

    savingIcon_ = new QLabel(this);
    savingIcon_->setObjectName(QStringLiteral("savingIcon"));
    row->addWidget(savingIcon_);

    // A fixed policy holds the row at its size hint, so a surrounding layout neither stretches nor
    // squeezes it.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Until a model or a state is given: no meeting, nothing ready.
    apply(OverlayRecordingControlsPolicy::controls(OverlayRecordingControlsInput{}));
}

OverlayRecordingControlsView::~OverlayRecordingControlsView() = default;

void OverlayRecordingControlsView::apply(const OverlayRecordingControlsState& state) {
    // `applied_` lets the first state through even when it equals the default-constructed
    // `state_`; without it the constructor's call could leave the buttons blank.
    if (applied_ && state == state_) return;
    // Compared before `state_` is overwritten below, otherwise old and new would always match.
    const bool captureChanged = !applied_ || state.hasCapture != state_.hasCapture;
    state_ = state;
    applied_ = true;

    // Start/stop: a capsule more strongly tinted while a meeting runs.
    const auto& button = state.startStop;
    startStop_->setText(recordingText(button.title));
    startStop_->setIcon(SymbolIcons::icon(button.symbol, NimbraTheme::accent(), recordingSymbolSize));
    startStop_->setProperty("symbol", recordingText(button.symbol));
    startStop_->setAccessibleName(recordingText(button.accessibleName));
    startStop_->setToolTip(recordingText(button.toolTip));
    startStop_->setEnabled(button.enabled);
    if (captureChanged) {
        // The radius follows the font's height in whole pixels: a height of 17 gives (17 + 14) / 2
        // = 15. The style sheet is set only on the first call or when `hasCapture` changes, since
        // Qt restyles the widget each time one is set.
        const int radius = (startStop_->fontMetrics().height() + 14) / 2;
        startStop_->setStyleSheet(NimbraTheme::accentCapsuleStyleSheet(
            state.hasCapture ? capsuleFillWithCapture : capsuleFillWithoutCapture, radius));
    }

    // Pause/resume, only while the meeting records or is paused.
    if (state.pauseResume) {
        const auto& pause = *state.pauseResume;
        pauseResume_->setText(recordingText(pause.title));
        pauseResume_->setIcon(
            SymbolIcons::icon(pause.symbol, palette().color(QPalette::ButtonText), recordingSymbolSize));
        pauseResume_->setProperty("symbol", recordingText(pause.symbol));
        pauseResume_->setAccessibleName(recordingText(pause.accessibleName));
        pauseResume_->setToolTip(recordingText(pause.toolTip));
        pauseResume_->setEnabled(pause.enabled);
    }
    // Outside the block above, so that an absent state hides the button; it keeps its old texts
    // while hidden, and they are replaced before it shows again.
    pauseResume_->setVisible(state.pauseResume.has_value());

    // The saving icon, independent of the buttons.
    if (state.savingIcon) {
        const auto& icon = *state.savingIcon;
        savingIcon_->setPixmap(SymbolIcons::icon(icon.symbol, NimbraTheme::secondaryText(), recordingSymbolSize)
                                   .pixmap(recordingSymbolSize, recordingSymbolSize));
        savingIcon_->setProperty("symbol", recordingText(icon.symbol));
        savingIcon_->setAccessibleName(recordingText(icon.accessibleName));
        savingIcon_->setToolTip(recordingText(icon.toolTip));
    }
    savingIcon_->setVisible(state.savingIcon.has_value());
    // The capsule and the plain button stand side by side: one height, read
    // once their titles and styles are in place.
    ButtonRow::matchHeights({startStop_, pauseResume_});
    // After the heights are matched, so that the row takes its size from the final buttons and
    // icon.
    adjustSize();
}

void OverlayRecordingControlsView::bind(const std::shared_ptr<AppCapture>& capture,
                                        const std::shared_ptr<AppMeetingList>& meetings,
                                        const std::shared_ptr<AppOverlay>& overlay) {
    capture_ = capture;
    meetings_ = meetings;
    overlay_ = overlay;
    // Each call to `bind` adds another connection, so a second call would make one press act
    // twice. The areas are locked at press time, and start/stop does nothing unless all three
    // still exist.
    connect(this, &OverlayRecordingControlsView::startStopPressed, this, [this] {
        const auto capture = capture_.lock();
        const auto meetings = meetings_.lock();
        const auto overlay = overlay_.lock();
        if (capture && meetings && overlay) OverlayRecordingControlsPolicy::pressStartStop(*capture, *meetings, *overlay);
    });
    connect(this, &OverlayRecordingControlsView::pauseResumePressed, this, [this] {
        if (auto capture = capture_.lock()) OverlayRecordingControlsPolicy::pressPauseResume(*capture);
    });
    // The weak references must be set first: `refreshFromModel` locks them and draws nothing when
    // one is empty.
    reads_.run();
}

void OverlayRecordingControlsView::refreshFromModel() {
    const auto capture = capture_.lock();
    const auto meetings = meetings_.lock();
    const auto overlay = overlay_.lock();
    if (capture && meetings && overlay) {
        apply(OverlayRecordingControlsPolicy::controls(OverlayRecordingControlsInput::of(*capture, *meetings, *overlay)));
    }
}

} // namespace nimbra::gui
