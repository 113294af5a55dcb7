#pragma once

// What the pointer overlay needs from the desktop: its two windows, where the
// displays are and where the mouse is, the application's own windows, the
// reduce-motion setting, global mouse and scroll watching, and small reads of
// the screen. Every rectangle and point crossing these ports is in global
// screen coordinates with the origin at the bottom-left of the virtual
// desktop, y growing upwards, except where a member says "view coordinates"
// (origin at the armed display's top-left, y down). The Qt side converts
// from its top-left space in one place.
//
//     ScreenPointerOverlayPorts ports;
//     ports.makePanel = [](auto markers) { return std::make_shared<QtPointerPanel>(markers); };
//
// Thread-safety: every port is called on the main executor, and every handler
// it is given runs there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/guidance/ScreenDiagramLayout.hpp"
#include "adapters/screen/ScreenGeometry.hpp"
#include "adapters/screen/ScreenTextLine.hpp"

namespace nimbra {

class ScreenPointerMarkersModel;

// The click-through window that draws the markers over one display.
class ScreenPointerPanel {
public:
    virtual ~ScreenPointerPanel() = default;
    // Covers `frame`, ordered in front of everything, without taking focus.
    virtual void show(const ScreenRect& frame) = 0;
    virtual void hide() = 0;
    virtual bool isVisible() const = 0;
};

// What the user did on the floating card laid over a drawn diagram.
struct ScreenDiagramCardAction {
    enum class Kind { move, resize, focus, close, finished };
    Kind kind = Kind::finished;
    int x = 0; // resize: the handle's horizontal side (-1, 0, 1)
    int y = 0; // resize: the handle's vertical side, in view coordinates
    double dx = 0; // move and resize, view coordinates (y down)
    double dy = 0;

    bool operator==(const ScreenDiagramCardAction&) const = default;
};

// The card that lets the user move, resize, focus or close a drawn diagram.
class ScreenDiagramCard {
public:
    virtual ~ScreenDiagramCard() = default;
    // Lays the card over `frame` (view coordinates of `displayFrame`).
    virtual void show(const ScreenRect& frame, const ScreenRect& displayFrame) = 0;
    virtual void hide() = 0;
    virtual void setOnAction(std::function<void(const ScreenDiagramCardAction&)> onAction) = 0;
};

// One connected display: its number (the one screen captures name it by),
// its whole frame and the part windows may use.
struct GuidanceDisplay {
    std::uint32_t number = 0;
    ScreenRect frame;
    std::optional<ScreenRect> visibleFrame{};

    bool operator==(const GuidanceDisplay&) const = default;
};

class GuidanceDisplays {
public:
    virtual ~GuidanceDisplays() = default;
    virtual std::vector<GuidanceDisplay> displays() const = 0;
    virtual std::optional<ScreenPoint> mouseLocation() const = 0;
};

// A mouse button went down or up anywhere on the desktop.
struct GuidanceMouseEvent {
    enum class Type { leftDown, leftUp, rightDown };
    Type type = Type::leftDown;
    int clickCount = 1;
    ScreenPoint location; // where the pointer was when it happened
    // The display server's time of the event (milliseconds, wrapping), when
    // known: the clock key presses are timed on too.
    std::optional<std::uint32_t> time{};
};

// The wheel or the touchpad scrolled; `precise` deltas are in points, line
// deltas in lines.
struct GuidanceScrollEvent {
    double dx = 0;
    double dy = 0;
    bool precise = false;
    ScreenPoint location;
};

// Global input watching; a watch lasts as long as its token.
class GuidanceInputMonitors {
public:
    virtual ~GuidanceInputMonitors() = default;
    [[nodiscard]] virtual std::shared_ptr<void> watchMouse(std::function<void(const GuidanceMouseEvent&)> handler) = 0;
    [[nodiscard]] virtual std::shared_ptr<void> watchScroll(std::function<void(const GuidanceScrollEvent&)> handler) = 0;
    // Another program's window shown topmost at `point`: `handler` runs once
    // when it moves, changes its size or goes. None (null) when no such
    // window is there.
    [[nodiscard]] virtual std::shared_ptr<void> watchWindowAt(ScreenPoint point, std::function<void()> handler) = 0;
};

// A small grey read of a display with the rectangles (in sample pixels) the
// reader blacked out because our own drawing lay there.
struct GuidanceScreenSample {
    std::vector<std::uint8_t> grey;
    std::vector<ScreenRect> mask{};
};

class GuidanceScreenSampling {
public:
    virtual ~GuidanceScreenSampling() = default;
    virtual boost::asio::awaitable<std::optional<GuidanceScreenSample>> sample(std::uint32_t displayID, int width,
                                                                               int height) = 0;
    virtual boost::asio::awaitable<std::optional<std::vector<ScreenTextLine>>> readLines(std::uint32_t displayID) = 0;
    // Seconds since the last key press; infinity before any.
    virtual double secondsSinceLastKeyPress() const = 0;
    // The display server's time of the last key press (the clock of
    // `GuidanceMouseEvent::time`); none before any or when unknown.
    virtual std::optional<std::uint32_t> lastKeyPressTime() const = 0;
};

struct ScreenPointerOverlayPorts {
    // Made on the first show; it draws `markers`.
    std::function<std::shared_ptr<ScreenPointerPanel>(std::shared_ptr<ScreenPointerMarkersModel> markers)> makePanel{};
    std::shared_ptr<ScreenDiagramCard> diagramCard{};
    std::shared_ptr<GuidanceDisplays> displays{};
    // Frames of the application's visible, exposed stay-on-top windows other
    // than the panel and the card.
    std::function<std::vector<ScreenRect>()> ownWindows{};
    std::function<bool()> reduceMotion{};
    std::shared_ptr<GuidanceInputMonitors> input{};
    std::shared_ptr<GuidanceScreenSampling> sampling{};
    // Text widths in points, for laying out diagrams again.
    ScreenTextMeasure measure{};
};

} // namespace nimbra
