#include "adapters/screen/OwnDrawingRegistry.hpp"

#include <algorithm>

namespace nimbra {

OwnDrawingRegistry& OwnDrawingRegistry::shared() {
    static OwnDrawingRegistry registry;
    return registry;
}

void OwnDrawingRegistry::exempt(std::uint32_t window) {
    std::lock_guard lock(mutex_);
    if (std::find(exempt_.begin(), exempt_.end(), window) == exempt_.end()) exempt_.push_back(window);
}

void OwnDrawingRegistry::forget(std::uint32_t window) {
    std::lock_guard lock(mutex_);
    std::erase(exempt_, window);
}

void OwnDrawingRegistry::painted(const std::vector<ScreenRect>& rects, HostInstant at) {
    std::lock_guard lock(mutex_);
    while (!painted_.empty() && at - painted_.front().at > paintedWindow) painted_.pop_front();
    painted_.push_back({at, rects});
}

OwnDrawingRegistry::Snapshot OwnDrawingRegistry::snapshot(HostInstant now) const {
    std::lock_guard lock(mutex_);
    Snapshot snapshot{exempt_, {}};
    if (!masking_) return snapshot;
    for (const Paint& paint : painted_) {
        if (now - paint.at > paintedWindow) continue;
        for (const ScreenRect& r : paint.rects) snapshot.painted.push_back(r.outsetBy(paintedMargin, paintedMargin));
    }
    return snapshot;
}

void OwnDrawingRegistry::setMaskingEnabledForTesting(bool enabled) {
    std::lock_guard lock(mutex_);
    masking_ = enabled;
}

void OwnDrawingRegistry::resetForTesting() {
    std::lock_guard lock(mutex_);
    exempt_.clear();
    painted_.clear();
    masking_ = true;
}

} // namespace nimbra
