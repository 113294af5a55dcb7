#pragma once

// Keeps a chat list at its newest reply while the user has not scrolled
// away. Two flags: `followsLatest` (growth of the content keeps the end in
// view; initially on) and `userIsScrolling` (a scroll driven by the user is
// in progress). Four kinds of event move them: the scroll phase, the list's
// geometry, and a new scroll token; each answers whether the list must now
// scroll to its end.
//
//     ChatFollowLatest follow(token);
//     if (follow.geometryChanged(geometry) == ChatFollowLatest::Reaction::scrollToEnd) list.scrollToEnd();
//     follow.phaseChanged(ChatScrollPhase::interacting, bottom, height);   // a wheel turn began
//
// The first geometry answers "scroll to the end": a chat opens at its end.
// A user scroll that ends within 24 points of the end, or a geometry change
// seen during a user scroll that is near the end, follows again; one that
// ends further up stops following. A new token always follows and scrolls.
// A programmatic scroll ("animating") never changes `followsLatest`.
//
// Thread-safety: a plain value; one owner.

#include <optional>

#include "foundation/UUID.hpp"

namespace nimbra {

// What the list's scroll view measures on a layout pass.
struct ChatScrollGeometry {
    // Height of the scrolled content and of the visible area.
    double height = 0;
    double viewportHeight = 0;
    // The visible rectangle's bottom edge is at least at height − 24.
    bool nearBottom = true;

    static ChatScrollGeometry measure(double contentHeight, double viewportHeight, double visibleBottom);
    bool operator==(const ChatScrollGeometry&) const = default;
};

enum class ChatScrollPhase { idle, tracking, interacting, decelerating, animating };

class ChatFollowLatest {
public:
    static constexpr double nearBottomTolerance = 24;

    enum class Reaction { none, scrollToEnd };

    explicit ChatFollowLatest(UUID initialToken) : token_(initialToken) {}

    bool followsLatest() const noexcept { return followsLatest_; }
    bool userIsScrolling() const noexcept { return userIsScrolling_; }
    const std::optional<ChatScrollGeometry>& geometry() const noexcept { return geometry_; }

    // The scroll view entered `phase`; at the end of a user scroll the
    // visible rectangle's bottom edge and the content height decide.
    Reaction phaseChanged(ChatScrollPhase phase, double visibleBottom, double contentHeight);
    // A layout pass measured `geometry`; only a change reacts.
    Reaction geometryChanged(const ChatScrollGeometry& geometry);
    // The owner handed over a token; only a new value reacts.
    Reaction tokenChanged(const UUID& token);

private:
    UUID token_;
    std::optional<ChatScrollGeometry> geometry_;
    bool followsLatest_ = true;
    bool userIsScrolling_ = false;
};

} // namespace nimbra
