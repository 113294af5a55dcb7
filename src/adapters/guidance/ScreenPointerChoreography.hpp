#pragma once

#include <optional>
#include <vector>

#include "adapters/screen/ScreenGeometry.hpp"

namespace nimbra {

// The on-screen pointer's timeline: each target (a marker's outline or a
// drawing's path) is one segment in which the pointer glides to the start of
// the target's trace, traces it while the drawing grows, then holds. Targets
// queue behind each other; after the last the pointer settles beside the
// first. Reads no clock: times are seconds from the caller's own origin. Also
// the placement functions of the overlay's labels, callout, drag ghost and
// step badge. Overlay view coordinates (origin top-left, y down).
//
//     ScreenPointerChoreography timeline({100, 100});
//     timeline.append({rect, false, {}, {}, {}}, 0);
//     ScreenPointerChoreography::Frame now = timeline.frame(0.5);
//
// Plain value; no shared state.
class ScreenPointerChoreography {
public:
    static constexpr double drawDuration = 0.4;
    static constexpr double holdDuration = 0.2;
    static constexpr double settleDuration = 0.45;
    static constexpr double cornerRadius = 7;

    struct Target {
        ScreenRect rect;
        bool circle = false;
        std::vector<ScreenPoint> path{};
        std::optional<double> duration{};
        std::optional<ScreenPoint> rest{};
        bool operator==(const Target&) const = default;
    };

    struct Frame {
        ScreenPoint pointer;
        std::vector<double> progress;
        bool finished = false;
        bool operator==(const Frame&) const = default;
    };

    struct Glide {
        ScreenPoint point;
        bool done = false;
    };

    explicit ScreenPointerChoreography(ScreenPoint start) : start_(start) {}

    ScreenPoint start() const noexcept { return start_; }
    std::vector<Target> targets() const;
    double endTime() const noexcept;
    double finishTime() const noexcept;
    void append(Target target, double time);
    Frame frame(double time) const;
    Frame settledFrame() const;
    std::optional<double> drawEnd(int index) const;

    static ScreenPoint restPoint(const Target& target);
    static ScreenPoint pathPoint(const Target& target, double fraction);
    static Glide glide(ScreenPoint from, ScreenPoint to, double elapsed);
    static bool clickCompletes(ScreenPoint point, const Target& target);
    static std::vector<ScreenRect> labelRects(const std::vector<ScreenRect>& targets, const std::vector<ScreenSize>& sizes,
                                              const ScreenRect& bounds);
    // `target`: what the callout points at (also among `avoiding`). When no
    // placement avoids everything, one inside `bounds` that leaves the
    // target uncovered comes before one that covers it.
    static ScreenRect calloutRect(ScreenPoint pointer, ScreenSize size, const std::vector<ScreenRect>& avoiding,
                                  const ScreenRect& bounds, const std::vector<ScreenRect>& target = {});
    static ScreenRect dropGhost(const ScreenRect& source, const ScreenRect& destination);
    static ScreenRect badgeRect(const ScreenRect& rect, double diameter);
    // The badge of an outline around `text`, moved up and left along the
    // diagonal as far as it must to leave the text uncovered.
    static ScreenRect badgeRect(const ScreenRect& outline, double diameter, const ScreenRect& text);
    // A drawing's badge: the square of side `side` centred 12 up and left of
    // the drawing's first point. An arrow or a curve starts at the edge of
    // the text it is about, where that square would cover the text's end;
    // then it takes the first of the point's other corners (up and right,
    // down and left, down and right) that leaves `text` uncovered, and failing
    // those it is moved off the text as an outline's badge is. `lines`: the
    // screen's other lines of text near the drawing; a corner on one of them
    // is passed over too (in a dense terminal every corner may be), and with
    // none clear the badge goes above the lines it would cover.
    static ScreenRect drawingBadgeRect(ScreenPoint first, double side, const ScreenRect& text,
                                       const std::vector<ScreenRect>& lines = {});

    // The drawing time of a target (its duration, from its path, or 0.4 s).
    static double drawingTime(const Target& target);
    // The glide time for a distance.
    static double travelTime(double distance);
    // Slow in, slow out: 0 for u < 0 or NaN, 1 for u ≥ 1.
    static double ease(double u);

private:
    struct Segment {
        Target target;
        double travelStart = 0;
        double drawStart = 0;
        double end = 0;
        ScreenPoint from;
        ScreenPoint control;
        ScreenPoint entry;
    };

    ScreenPoint start_;
    std::vector<Segment> segments_;
};

} // namespace nimbra
