#pragma once

// The overlay's row of recording buttons: start/stop (a capsule tinted with
// the accent), pause/resume while a meeting records or is paused, and a
// cloud icon while transcript text is still being saved. It shows an
// `OverlayRecordingControlsState` and keeps nothing of its own; bound to the
// application model's capture, meeting list (the transcript's saving) and
// overlay (the chat in preparation), it redraws on each change of those and
// sends each press straight to them.
//
//     auto* controls = new OverlayRecordingControlsView(panel);
//     controls->bind(capture, meetings, overlay);   // or apply(state) from fixture data
//
// Thread-safety: GUI thread only.

#include <memory>

#include <QtWidgets/QWidget>

#include "appcore/app/OverlayRecordingControls.hpp"
#include "appcore/observation/FollowedReads.hpp"

class QLabel;
class QPushButton;
class QToolButton;

namespace nimbra {
class AppCapture;
class AppMeetingList;
class AppOverlay;
} // namespace nimbra

namespace nimbra::gui {

class OverlayRecordingControlsView final : public QWidget {
    Q_OBJECT

public:
    explicit OverlayRecordingControlsView(QWidget* parent = nullptr);
    ~OverlayRecordingControlsView() override;

    // Shows `state`.
    void apply(const OverlayRecordingControlsState& state);
    const OverlayRecordingControlsState& state() const { return state_; }

    // Follows the areas from now on (held weakly): each change redraws the
    // row, each press goes to the model. Called once.
    void bind(const std::shared_ptr<AppCapture>& capture, const std::shared_ptr<AppMeetingList>& meetings,
              const std::shared_ptr<AppOverlay>& overlay);

Q_SIGNALS:
    void startStopPressed();
    void pauseResumePressed();

private:
    void refreshFromModel();

    QToolButton* startStop_ = nullptr;
    QPushButton* pauseResume_ = nullptr;
    QLabel* savingIcon_ = nullptr;
    OverlayRecordingControlsState state_;
    bool applied_ = false;
    std::weak_ptr<AppCapture> capture_;
    std::weak_ptr<AppMeetingList> meetings_;
    std::weak_ptr<AppOverlay> overlay_;
    FollowedReads reads_{[this] { refreshFromModel(); }};
};

} // namespace nimbra::gui
