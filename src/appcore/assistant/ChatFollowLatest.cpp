/*
 * Decides from scroll phases, layout measurements and new tokens whether a chat list should jump
 * to its end. Phases record whether the user is scrolling and, when that scroll ends, whether to
 * follow. Geometry changes then either update that choice or, for a following list, answer with a
 * scroll.
 */
#include "appcore/assistant/ChatFollowLatest.hpp"

namespace nimbra {

// With a content height of 1000, a visible bottom of 976 counts as near the end and 975 does not.
ChatScrollGeometry ChatScrollGeometry::measure(double contentHeight, double viewportHeight, double visibleBottom) {
    return ChatScrollGeometry{contentHeight, viewportHeight,
                              visibleBottom >= contentHeight - ChatFollowLatest::nearBottomTolerance};
}

ChatFollowLatest::Reaction ChatFollowLatest::phaseChanged(ChatScrollPhase phase, double visibleBottom,
                                                          double contentHeight) {
    switch (phase) {
    case ChatScrollPhase::tracking:
    case ChatScrollPhase::interacting:
    case ChatScrollPhase::decelerating:
        userIsScrolling_ = true;
        break;
    case ChatScrollPhase::idle:
        // Only the end of the user's own scroll decides whether to follow.
        if (userIsScrolling_) followsLatest_ = visibleBottom >= contentHeight - nearBottomTolerance;
        userIsScrolling_ = false;
        break;
    case ChatScrollPhase::animating:
        userIsScrolling_ = false;
        break;
    }
    return Reaction::none;
}

ChatFollowLatest::Reaction ChatFollowLatest::geometryChanged(const ChatScrollGeometry& geometry) {
    const std::optional<ChatScrollGeometry> previous = geometry_;
    if (previous == geometry) return Reaction::none;
    // Stored even during a user scroll, so growth that happened meanwhile is not reported as new
    // once the scroll ends.
    geometry_ = geometry;
    // A list opens at its end.
    if (!previous) return Reaction::scrollToEnd;
    if (userIsScrolling_) {
        followsLatest_ = geometry.nearBottom;
        return Reaction::none;
    }
    // Only real growth or a resize moves a following list, never a change
    // of `nearBottom` alone.
    if (followsLatest_ && (geometry.height != previous->height || geometry.viewportHeight != previous->viewportHeight)) {
        return Reaction::scrollToEnd;
    }
    return Reaction::none;
}

ChatFollowLatest::Reaction ChatFollowLatest::tokenChanged(const UUID& token) {
    // The constructor's token is already known, so handing it over again does nothing.
    if (token == token_) return Reaction::none;
    token_ = token;
    followsLatest_ = true;
    return Reaction::scrollToEnd;
}

} // namespace nimbra
