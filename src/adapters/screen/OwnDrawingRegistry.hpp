#pragma once

// What screen reads must not take for the user's screen: the guidance
// panel and card cover a whole display with our own windows, so blacking
// out every window of this process would make every read black. Their
// windows are exempt from that; instead the rectangles the panel painted in
// the last quarter second (grown by 2 pixels) are blacked out, so the
// pointer, its pulse, callouts and outlines never count as a change while
// the faint interior of an outline leaves a typed field readable.
//
//     OwnDrawingRegistry::shared().exempt(panelWindowID);
//     OwnDrawingRegistry::shared().painted(rects, clock.hostTime());   // root pixels
//     auto mask = OwnDrawingRegistry::shared().snapshot(clock.hostTime());
//
// Thread-safety: every member may be called from any thread (one mutex);
// the windows report from the GUI thread, the grabs read on the capture thread.

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "adapters/screen/ScreenGeometry.hpp"
#include "foundation/Clock.hpp"

namespace nimbra {

class OwnDrawingRegistry {
public:
    static constexpr std::chrono::milliseconds paintedWindow{250};
    static constexpr double paintedMargin = 2;

    struct Snapshot {
        std::vector<std::uint32_t> exempt;
        // Root pixels, y down.
        std::vector<ScreenRect> painted;
    };

    static OwnDrawingRegistry& shared();

    void exempt(std::uint32_t window);
    void forget(std::uint32_t window);
    // The rectangles (root pixels) painted at `at`.
    void painted(const std::vector<ScreenRect>& rects, HostInstant at);
    Snapshot snapshot(HostInstant now) const;
    // Off: painted rectangles are not reported as blacked out (the windows stay exempt).
    void setMaskingEnabledForTesting(bool enabled);
    void resetForTesting();

private:
    struct Paint {
        HostInstant at;
        std::vector<ScreenRect> rects;
    };
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> exempt_; // guarded by mutex_
    std::deque<Paint> painted_;         // guarded by mutex_
    bool masking_ = true;               // guarded by mutex_
};

} // namespace nimbra
