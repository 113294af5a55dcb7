/*
 * Turns what each window reports as drawn into the rectangles a screen read blacks out. A report
 * replaces the window's entry in `shown_` and moves the old rectangles to `former_` with an expiry
 * time. A snapshot merges both under the same mutex, so it never sees a half-made swap. Expired
 * entries are removed by later reports, not by snapshots, which only skip them.
 */
#include "adapters/screen/OwnDrawingRegistry.hpp"

#include <algorithm>

namespace nimbra {

void OwnDrawingRegistry::exempt(std::uint32_t window) {
    std::lock_guard lock(mutex_);
    if (std::find(exempt_.begin(), exempt_.end(), window) == exempt_.end()) exempt_.push_back(window);
}

void OwnDrawingRegistry::forget(std::uint32_t window) {
    std::lock_guard lock(mutex_);
    std::erase(exempt_, window);
    shown_.erase(window);
}

void OwnDrawingRegistry::showing(std::uint32_t window, std::vector<ScreenRect> rects, HostInstant at) {
    std::lock_guard lock(mutex_);
    // Kept a while past their time: a read may ask for a frame taken
    // before this report.
    while (!former_.empty() && former_.front().until + lingerTime < at) former_.pop_front();
    std::vector<ScreenRect>& shown = shown_[window];
    if (shown == rects) return;
    // Rectangles replaced at 1000 ms get `until` 1250: a frame taken at 1250 still has them
    // painted, one taken at 1251 does not, and the first report after 1500 drops them.
    if (!shown.empty()) former_.push_back({at + lingerTime, std::move(shown)});
    shown = std::move(rects);
}

OwnDrawingRegistry::Snapshot OwnDrawingRegistry::snapshot(HostInstant taken) const {
    std::lock_guard lock(mutex_);
    Snapshot snapshot{exempt_, {}};
    if (!masking_) return snapshot;
    auto add = [&](const std::vector<ScreenRect>& rects) {
        for (const ScreenRect& r : rects) snapshot.painted.push_back(r.outsetBy(paintedMargin, paintedMargin));
    };
    for (const auto& [window, rects] : shown_) add(rects);
    for (const Former& former : former_)
        if (!(former.until < taken)) add(former.rects);
    return snapshot;
}

#if defined(NIMBRA_TESTING_SEAMS)
void OwnDrawingRegistry::setMaskingEnabledForTesting(bool enabled) {
    std::lock_guard lock(mutex_);
    masking_ = enabled;
}
#endif

} // namespace nimbra
