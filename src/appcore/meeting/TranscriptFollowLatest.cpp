/*
 * Scroll phases decide whether a geometry report counts as the user's; in these two methods the
 * follow flag changes only during a user's gesture or at its end.
 */
#include "appcore/meeting/TranscriptFollowLatest.hpp"

namespace nimbra {

bool TranscriptFollowLatest::scrollPhaseChanged(ScrollPhase phase) {
    switch (phase) {
    case ScrollPhase::tracking:
    case ScrollPhase::interacting:
    case ScrollPhase::decelerating:
        userIsScrolling_ = true;
        break;
    // Following is left as it was, and the idle that comes after finds the flag cleared and keeps
    // it too.
    case ScrollPhase::animating:
        userIsScrolling_ = false;
        break;
    case ScrollPhase::idle:
        // The end of a user's gesture keeps what the list shows now.
        if (userIsScrolling_) followLatest_ = geometry_.nearBottom;
        userIsScrolling_ = false;
        break;
    }
    return false;
}

bool TranscriptFollowLatest::geometryChanged(const TranscriptScrollGeometry& geometry) {
    if (hasGeometry_ && geometry == geometry_) return false;
    const bool sizeChanged =
        !hasGeometry_ || geometry.height != geometry_.height || geometry.viewport != geometry_.viewport;
    hasGeometry_ = true;
    geometry_ = geometry;
    if (userIsScrolling_) {
        followLatest_ = geometry.nearBottom;
        return false;
    }
    // A mere move of the position asks for nothing; the first geometry counts as a size change.
    return active_ && followLatest_ && sizeChanged;
}

} // namespace nimbra
