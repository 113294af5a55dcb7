#pragma once

// The control bar of the meeting this computer records: pause or resume,
// stop (or cancel of a preparation still running), a busy indicator and
// "Show overlay". It decides nothing: every label and enabled state comes
// from the capture area on each of its changes, and every button hands its
// command to the model.
//
//     auto* controls = new CaptureControls(areas.capture, areas.overlay, parent);
//
// Thread-safety: GUI thread only.

#include <memory>
#include <optional>

#include <QtWidgets/QProgressBar>
#include <QtWidgets/QWidget>

#include "appcore/meeting/CaptureControlsPolicy.hpp"
#include "appcore/observation/ObjectWillChange.hpp"
#include "appcore/observation/FollowedReads.hpp"

class QProgressBar;
class QPushButton;

namespace nimbra {
class AppCapture;
class AppOverlay;
}

namespace nimbra::gui {

class CaptureControls final : public QWidget {
    Q_OBJECT

public:
    // Reads and commands `capture`; "Show overlay" shows `overlay`.
    CaptureControls(std::shared_ptr<AppCapture> capture, std::shared_ptr<AppOverlay> overlay,
                    QWidget* parent = nullptr);
    ~CaptureControls() override;

    QPushButton* pauseResumeButton() const { return pauseResume_; }
    QPushButton* stopButton() const { return stop_; }
    QPushButton* showOverlayButton() const { return showOverlay_; }
    QWidget* busyIndicator() const { return busy_; }
    const CaptureControlsItems& items() const { return items_; }

    void refresh();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::weak_ptr<AppCapture> capture_;
    std::weak_ptr<AppOverlay> overlay_;
    FollowedReads reads_{[this] { refresh(); }};
    CaptureControlsItems items_;
    QPushButton* pauseResume_ = nullptr;
    QPushButton* stop_ = nullptr;
    QProgressBar* busy_ = nullptr;
    QPushButton* showOverlay_ = nullptr;
};

} // namespace nimbra::gui
