#pragma once

// The overlay's window: a frameless tool window that stays above other
// windows, is shown without taking focus, and never takes keyboard focus
// except for its composer. A press on a widget that takes focus by click
// (the composer), or `takeFocus` (the focus hot key), lifts the no-focus
// flag and activates the window with that event's X timestamp, so the
// window manager's focus-stealing rule lets it through; the flag comes back
// as soon as the window loses focus. A close request only asks the
// controller to hide it. The panel is resized from its edges by the window
// manager; its content sits on an `OverlaySurface`, which draws the
// background and edge and moves the window when its background is dragged.
//
//     auto* panel = new OverlayPanel(std::move(content));
//     connect(panel, &OverlayPanel::closeRequested, controller, &Controller::hide);
//
// Thread-safety: GUI thread only.

#include <cstdint>
#include <memory>

#include <QtWidgets/QWidget>

namespace nimbra::gui {

class OverlaySurface;

class OverlayPanel final : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* title = "Nimbra assistance overlay";
    // Around the content, on every side, inside the surface.
    static constexpr int padding = 12;

    explicit OverlayPanel(std::unique_ptr<QWidget> content, QWidget* parent = nullptr);
    ~OverlayPanel() override;

    QWidget* content() const { return content_; }
    OverlaySurface& surface() const { return *surface_; }

    // Whether the background is see-through now (a compositing manager
    // runs and transparency is not reduced).
    bool translucent() const;

    // Whether the window may take keyboard focus right now.
    bool acceptsFocus() const;
    // Lifts the no-focus flag and asks for activation with `xTimestamp` (the
    // X server time of the event that asked for it; 0 when unknown), then
    // moves the keyboard focus to `target` (the composer) when given.
    void takeFocus(std::uint32_t xTimestamp, QWidget* target = nullptr);
    // Puts the no-focus flag back.
    void refuseFocus();

    bool pointerInside() const { return pointerInside_; }

Q_SIGNALS:
    void closeRequested();
    void pointerEntered();
    void pointerLeft();
    // The window stopped being the active one (the no-focus flag is back).
    void focusLeft();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    Qt::Edges edgesAt(const QPoint& position) const;
    // A press in the band along an edge resizes the panel; a move there
    // shows the matching cursor. True when the press was taken.
    bool handleEdgePress(const QMouseEvent& press);
    void showEdgeCursor(const QPoint& position);

    QWidget* content_ = nullptr;
    OverlaySurface* surface_ = nullptr;
    bool pointerInside_ = false;
};

} // namespace nimbra::gui
