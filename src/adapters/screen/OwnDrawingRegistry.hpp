#pragma once

// What screen reads must not take for the user's screen: the guidance
// panel and card cover a whole display with our own windows, so blacking
// out every window of this process would make every read black. Their
// windows are exempt from that; instead the pixels the panel shows opaque
// now (strokes, badges, the pointer, callout and status bubbles, grown by
// 2 pixels) are blacked out, so none of them is read as screen text or
// counts as a change, while the faint interior of an outline leaves a typed
// field readable. What a window showed until lately (the last quarter
// second) is blacked out too: the screen may lag a frame or two behind.
//
// The panel owns what it shows and writes here; screen reads receive the
// registry as an `OwnDrawingReader` when the program is put together.
//
//     auto drawing = std::make_shared<OwnDrawingRegistry>();
//     drawing->exempt(panelWindowID);
//     drawing->showing(panelWindowID, rects, clock.hostTime());   // root pixels
//     auto mask = reader->snapshot(clock.hostTime());
//
// Thread-safety: every member may be called from any thread (one mutex);
// the windows report from the GUI thread, the grabs read on the capture thread.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "adapters/screen/ScreenGeometry.hpp"
#include "foundation/Clock.hpp"

namespace nimbra {

struct OwnDrawingSnapshot {
    // Our windows that are not covered whole.
    std::vector<std::uint32_t> exempt;
    // What to black out instead, root pixels, y down.
    std::vector<ScreenRect> painted;
};

// What a screen read covers of our own drawing.
class OwnDrawingReader {
public:
    virtual ~OwnDrawingReader() = default;
    // For a frame of the screen taken at `taken`: what is shown now and
    // what was shown until shortly before then.
    virtual OwnDrawingSnapshot snapshot(HostInstant taken) const = 0;
};

class OwnDrawingRegistry final : public OwnDrawingReader {
public:
    using Snapshot = OwnDrawingSnapshot;
    static constexpr std::chrono::milliseconds lingerTime{250};
    static constexpr double paintedMargin = 2;

    void exempt(std::uint32_t window);
    // Also drops what the window shows.
    void forget(std::uint32_t window);
    // What `window` shows opaque from `at` on (root pixels), in place of what
    // it showed before; empty once it is hidden.
    void showing(std::uint32_t window, std::vector<ScreenRect> rects, HostInstant at);
    Snapshot snapshot(HostInstant taken) const override;
#if defined(NIMBRA_TESTING_SEAMS)
    // Off: nothing is reported as blacked out (the windows stay exempt).
    void setMaskingEnabledForTesting(bool enabled);
#endif

private:
    struct Former {
        HostInstant until;
        std::vector<ScreenRect> rects;
    };
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> exempt_;                      // guarded by mutex_
    std::map<std::uint32_t, std::vector<ScreenRect>> shown_; // guarded by mutex_
    std::deque<Former> former_;                              // guarded by mutex_
    bool masking_ = true;                                    // guarded by mutex_
};

} // namespace nimbra
