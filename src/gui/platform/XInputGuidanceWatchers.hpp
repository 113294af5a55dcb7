#pragma once

// Global mouse-button and scroll watching for on-screen guidance, on an X
// connection of our own (neither Qt's nor the hot keys'): XInput 2 raw button
// presses and releases on the root window, so that events reach us whichever
// window the user clicks. The pointer's place is read when an event arrives;
// click counts are our own (the same button again within the double-click
// interval and distance). Wheel buttons 4–7 become line deltas (one notch:
// the platform's wheel scroll lines); XInput 2.1 scroll valuators in raw
// motion become precise deltas, their emulated button presses not counted
// again (GuidanceScrollDecoding.hpp). The devices' scroll axes are read on
// this connection while scrolling is watched, and again whenever the devices
// change. The raw events are selected only while some watch exists.
//
// `watchWindowAt` finds the top-level window shown topmost at a point
// (neither one of ours nor an override-redirect one: menus, tooltips, our
// panel) and selects its structure events: a move, a new size, an unmap or
// its end calls the handler once.
//
//     auto watchers = XInputGuidanceWatchers::open();      // none without XInput 2
//     auto token = watchers->watchMouse([](const GuidanceMouseEvent& e) { … });
//
// Thread-safety: GUI thread only; handlers run there.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "appcore/guidance/ScreenPointerOverlayPorts.hpp"
#include "gui/platform/GuidanceScrollDecoding.hpp"

#include <xcb/xcb.h>

namespace nimbra::gui {

class XcbConnection;

class XInputGuidanceWatchers final : public GuidanceInputMonitors,
                                     public std::enable_shared_from_this<XInputGuidanceWatchers> {
public:
    static std::shared_ptr<XInputGuidanceWatchers> open();
    ~XInputGuidanceWatchers() override;

    std::shared_ptr<void> watchMouse(std::function<void(const GuidanceMouseEvent&)> handler) override;
    std::shared_ptr<void> watchScroll(std::function<void(const GuidanceScrollEvent&)> handler) override;
    std::shared_ptr<void> watchWindowAt(ScreenPoint point, std::function<void()> handler) override;

#if defined(NIMBRA_TESTING_SEAMS)
    // Reads what the connection received now (for tests).
    void processPendingEventsForTesting();
#endif

private:
    XInputGuidanceWatchers();
    bool start();
    void select();
    void handle(const xcb_generic_event_t& event);
    void readScrollAxes();
    // One event to hand out: a button (type and number) or a scroll delta.
    struct Pending {
        int type = 0;
        int button = 0;
        bool emulated = false;
        std::optional<GuidanceScrollDelta> scroll;
        std::uint32_t time = 0; // the server's
    };
    void queue(Pending event);
    void receive(const Pending& event);
    std::optional<ScreenPoint> pointer();

    template <class E>
    struct Watch {
        std::weak_ptr<void> token;
        std::function<void(const E&)> handler;
    };

    std::unique_ptr<XcbConnection> connection_;
    std::uint8_t opcode_ = 0;
    std::uint32_t root_ = 0;
    bool selected_ = false;
    bool selectedMotion_ = false;
    GuidanceScrollDecoder decoder_;
    std::vector<Watch<GuidanceMouseEvent>> mouse_;
    std::vector<Watch<GuidanceScrollEvent>> scroll_;
    // Watched top-level windows with their root geometry when the watch began.
    struct WindowWatch {
        std::weak_ptr<void> token;
        std::uint32_t window = 0;
        int x = 0, y = 0, width = 0, height = 0;
        std::function<void()> handler;
    };
    std::vector<WindowWatch> windows_;
    void windowChanged(std::uint32_t window, std::optional<std::array<int, 4>> geometry);
    // The last press, for click counts.
    int lastButton_ = 0;
    ScreenPoint lastPoint_;
    std::chrono::steady_clock::time_point lastPress_{};
    int clickCount_ = 0;
    std::deque<Pending> pending_;
    bool handling_ = false;
};

} // namespace nimbra::gui
