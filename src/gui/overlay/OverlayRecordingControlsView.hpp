#pragma once

// The overlay's row of recording buttons: start/stop (a capsule tinted with
// the accent), pause/resume while a meeting records or is paused, and a
// cloud icon while transcript text is still being saved. It shows an
// `OverlayRecordingControlsState` and keeps nothing of its own; bound to the
// application model, it redraws on every change of the model and sends each
// press straight to it.
//
//     auto* controls = new OverlayRecordingControlsView(panel);
//     controls->bind(model);            // or apply(state) from fixture data
//
// Thread-safety: GUI thread only.

#include <memory>

#include <QtWidgets/QWidget>

#include "appcore/app/OverlayRecordingControls.hpp"
#include "appcore/observation/ObjectWillChange.hpp"

class QLabel;
class QPushButton;
class QToolButton;

namespace nimbra {
class AppModel;
}

namespace nimbra::gui {

class OverlayRecordingControlsView final : public QWidget {
    Q_OBJECT

public:
    explicit OverlayRecordingControlsView(QWidget* parent = nullptr);
    ~OverlayRecordingControlsView() override;

    // Shows `state`.
    void apply(const OverlayRecordingControlsState& state);
    const OverlayRecordingControlsState& state() const { return state_; }

    // Follows `model` from now on (held weakly): each change redraws the row,
    // each press goes to the model. Called once.
    void bind(const std::shared_ptr<AppModel>& model);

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
    std::weak_ptr<AppModel> model_;
    ObjectWillChange::Subscription subscription_;
};

} // namespace nimbra::gui
