#pragma once

// An input-only X window: it takes the mouse over a rectangle of the screen
// and shows nothing. Without a compositor a window shaped to a few painted
// pixels takes input only there (docs/TRAPS.md, X Shape), so a card that
// must show nothing over its body but still be dragged there puts one of
// these over itself. It is an override-redirect window on an X connection of
// our own; its events come to the handlers in root pixels.
//
//     auto catcher = X11InputCatcher::make({.pressed = [](QPointF root, bool twice) { … }});
//     catcher->show(QRect(100, 100, 400, 300));     // root pixels
//     X11TopStacking::shared().keep(catcher->window(), 2);
//
// Thread-safety: GUI thread only; the handlers run there.

#include <cstdint>
#include <functional>
#include <memory>

#include <QPointF>
#include <QRect>
#include <Qt>

#include <xcb/xcb.h>

namespace nimbra::gui {

class XcbConnection;

class X11InputCatcher {
public:
    struct Handlers {
        std::function<void(QPointF root)> entered{};
        std::function<void()> left{};
        // `twice`: the second press of a double click.
        std::function<void(QPointF root, bool twice)> pressed{};
        std::function<void(QPointF root)> moved{};
        std::function<void(QPointF root)> released{};
        std::function<void()> scrolled{};
    };

    // None without an X display.
    static std::unique_ptr<X11InputCatcher> make(Handlers handlers);
    ~X11InputCatcher();

    // Over `root` (root pixels), mapped.
    void show(const QRect& root);
    void hide();
    bool isShown() const { return shown_; }
    // Through: an empty input shape, so that events reach the window below.
    void setPassThrough(bool through);
    void setCursor(Qt::CursorShape shape);
    std::uint32_t window() const { return window_; }

private:
    explicit X11InputCatcher(Handlers handlers);
    void handle(const xcb_generic_event_t& event);
    std::uint32_t cursorFor(Qt::CursorShape shape);

    Handlers handlers_;
    std::unique_ptr<XcbConnection> connection_;
    std::uint32_t window_ = 0;
    std::uint32_t cursorFont_ = 0;
    Qt::CursorShape cursor_ = Qt::ArrowCursor;
    QRect frame_;
    bool shown_ = false;
    // The last press, for double clicks.
    std::uint32_t lastPressTime_ = 0;
    QPointF lastPress_;
    bool lastWasDouble_ = false;
    bool hasPressed_ = false;
};

} // namespace nimbra::gui
