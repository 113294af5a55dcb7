#pragma once

// Owns the overlay panel and drives it for the application model (it is the
// model's `OverlayWindowController`): places it below the top of the screen
// the user works on, keeps it on the display it overlaps most, shows it
// without taking focus, hides it (also on a close request), grows and
// shrinks it with its top edge kept, moves it in keyboard steps, reports
// its visibility, and decides when the composer may take focus.
//
//     auto controller = std::make_shared<OverlayPanelController>(std::move(content), callbacks);
//     controller->show();
//     controller->move(KeyboardShortcutAction::moveUp);
//
// The focus hot key: the model allows it (`setFocusShortcutAllowed`) and
// enables it (`setFocusShortcutEnabled`); the controller adds its own
// conditions (`canFocusComposer`: shown, no modal window, no window-modal
// dialog, no open menu) and holds it only while the pointer is inside the
// panel, so that a bare key taken from every other application is never
// taken while the user works elsewhere. The controller makes the hot key
// (`OverlayFocusShortcutController`) the first time it is wanted, hands it
// both conditions whenever one may have changed, and shuts it down when it
// goes; a press calls `focusComposer` with the key event's X timestamp.
//
// Thread-safety: GUI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QRectF>

#include "appcore/areas/AppModelPorts.hpp"
#include "domain/KeyboardShortcuts.hpp"
#include "gui/overlay/OverlayGeometry.hpp"
#include "gui/platform/OverlayFocusShortcutController.hpp"
#include "gui/platform/OverlayPanelWindow.hpp"

class QWidget;

namespace nimbra::gui {

class CompositorCheck;
class OverlayPanel;

class OverlayPanelController final : public QObject, public OverlayWindowController, public OverlayPanelWindow {
    Q_OBJECT

public:
    // Makes the focus hot key around its action; the default grabs Tab on X11.
    using FocusShortcutFactory =
        std::function<std::unique_ptr<OverlayFocusShortcutController>(OverlayFocusShortcutController::Action)>;

    // `content` fills the panel; `composer` (inside it, or none) is where
    // the focus hot key puts the keyboard focus.
    OverlayPanelController(std::unique_ptr<QWidget> content, OverlayWindowCallbacks callbacks,
                           QWidget* composer = nullptr, FocusShortcutFactory makeFocusShortcut = {});
    ~OverlayPanelController() override;

    // ---- The model's port -------------------------------------------------------
    bool isVisible() const override { return visible_; }
    void show() override;
    void hide() override;
    bool focusShortcutAllowed() const override { return focusShortcutAllowed_; }
    void setFocusShortcutAllowed(bool allowed) override;
    void setFocusShortcutEnabled(bool enabled) override;
    bool canFocusComposer() const override;

    // ---- Geometry -------------------------------------------------------------------
    // Expanded, the panel is as tall as its content last asked for (up to a
    // share of its display, `OverlayGeometry::expandedMaximum`); collapsed,
    // the strip. Either keeps the top edge.
    void setExpanded(bool expanded);
    // The height the content would take, whole (the chat's rows included);
    // an expanded panel follows it.
    void setWantedContentHeight(int height);
    // Moves the shown panel one step for the four move actions.
    void move(KeyboardShortcutAction action);

    // ---- The keyboard code's view of the panel --------------------------------------
    const QWindow* panelWindow() const override;
    bool panelIsVisible() const override;
    // The focus hot key fired at `xTimestamp`: when the composer may take
    // focus, activates the panel, focuses the composer and tells the model;
    // otherwise nothing happens.
    void focusComposer(std::uint32_t xTimestamp) override;

    // ---- Focus --------------------------------------------------------------------
    // Whether the focus hot key is wanted now (and so grabbed, unless
    // another client holds the key).
    bool focusShortcutHeld() const { return held_; }

    // The background's opacity while a compositing manager runs (the
    // surface clamps it).
    void setBackgroundOpacity(double opacity);

    OverlayPanel& panel() const { return *panel_; }
    CompositorCheck& compositor() const { return *compositor_; }

Q_SIGNALS:
    void focusShortcutHeldChanged(bool held);
    // The pointer entered or left the panel.
    void pointerEntered();
    void pointerLeft();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void restorePosition();
    // The available area of the display the panel overlaps most.
    std::optional<QRectF> targetDisplayBounds() const;
    OverlayGeometry::ConsolePlace consolePlace() const;
    // From the top of the console's client area to below its page header's
    // actions: the menu bar and the page's top inset and header row.
    static constexpr int consoleHeaderHeight = 150;
    void clampIntoTargetDisplay();
    void applyHeight();
    void setFrame(const QRectF& frame);
    void updateVisibility(bool visible);
    // Recomputes whether the focus hot key is held, and says so on a change.
    void reapplyFocusShortcut();
    void reapplyFocusShortcutSoon();

    std::unique_ptr<OverlayPanel> panel_;
    QPointer<QWidget> composer_;
    FocusShortcutFactory makeFocusShortcut_;
    std::unique_ptr<OverlayFocusShortcutController> focusShortcut_;
    OverlayWindowCallbacks callbacks_;
    CompositorCheck* compositor_ = nullptr;
    bool visible_ = false;
    bool focusShortcutAllowed_ = false;
    bool focusShortcutEnabled_ = false;
    bool held_ = false;
    bool reapplyQueued_ = false;
    bool expanded_ = false;
    // Where the panel was first placed, while it still stands there.
    std::optional<QRect> firstPlace_;
    int wantedContentHeight_ = 0;
    double backgroundOpacity_ = 0.92;
};

} // namespace nimbra::gui
