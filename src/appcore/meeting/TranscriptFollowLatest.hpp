#pragma once

// Whether the transcript list keeps its newest line in view, as a state
// machine fed with what the scroll view reports. While the user scrolls,
// following tracks whether the list is near the bottom (within 40 points),
// and the value at the end of the gesture stays; our own scrolls never
// count as the user's. While the meeting is not active nothing scrolls by
// itself and "Jump to latest" is hidden.
//
//     TranscriptFollowLatest follow(/*active*/ true);
//     if (follow.entriesChanged()) scrollToLatest();
//     follow.scrollPhaseChanged(ScrollPhase::tracking);   // slider pressed
//
// Every event answers whether the list must now scroll to the latest line.
//
// Thread-safety: a plain value; one thread at a time.

#include <cmath>

namespace nimbra {

// What the list's geometry says: the content height, the visible height and
// whether the visible rectangle's bottom edge is within 40 points of the
// content's end. Equal only when all three are.
struct TranscriptScrollGeometry {
    static constexpr double nearBottomDistance = 40;

    double height = 0;
    double viewport = 0;
    bool nearBottom = true;

    // `visibleBottom`: the bottom edge of the visible rectangle in content
    // coordinates. Comparisons with NaN are false.
    static TranscriptScrollGeometry of(double height, double viewport, double visibleBottom) {
        return {height, viewport, visibleBottom >= height - nearBottomDistance};
    }
    bool operator==(const TranscriptScrollGeometry& other) const {
        // NaN heights differ from everything, as their comparisons do.
        return height == other.height && viewport == other.viewport && nearBottom == other.nearBottom;
    }
};

class TranscriptFollowLatest {
public:
    enum class ScrollPhase { idle, tracking, interacting, decelerating, animating };

    explicit TranscriptFollowLatest(bool active) : active_(active) {}

    // The meeting's phase became active or stopped being active.
    void setActive(bool active) { active_ = active; }

    bool scrollPhaseChanged(ScrollPhase phase);
    bool geometryChanged(const TranscriptScrollGeometry& geometry);
    bool entriesChanged() const { return active_ && followLatest_; }
    bool jumpToLatest() {
        followLatest_ = true;
        return true;
    }

    bool active() const { return active_; }
    bool followLatest() const { return followLatest_; }
    bool userIsScrolling() const { return userIsScrolling_; }
    bool showsJumpButton() const { return active_ && !followLatest_; }
    const TranscriptScrollGeometry& geometry() const { return geometry_; }

private:
    bool active_;
    bool followLatest_ = true;
    bool userIsScrolling_ = false;
    bool hasGeometry_ = false;
    TranscriptScrollGeometry geometry_;
};

} // namespace nimbra
