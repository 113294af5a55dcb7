/*
 * Turns a queue of targets into pointer positions over time and finds places for the boxes around
 * them. append() fixes a segment's times and glide from the segment before it, so targets must be
 * appended in showing order; frame() only reads the stored segments and accepts times in any
 * order. Both rely on pathPoint() and drawingTime(), which keeps glides and traces joined. The
 * placement functions are independent of the timeline.
 */
#include "adapters/guidance/ScreenPointerChoreography.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include "adapters/guidance/ScreenDrawingGeometry.hpp"

namespace nimbra {

namespace {

double distance(ScreenPoint a, ScreenPoint b) { return std::hypot(b.x - a.x, b.y - a.y); }

// The glide's curve bows sideways by 0.18 of the chord.
ScreenPoint controlPoint(ScreenPoint a, ScreenPoint b) {
    // (-dy, dx) is the chord after a quarter turn, so the bow grows with the distance: from (0, 0)
    // to (100, 0) the control point is (50, 18).
    const double dx = b.x - a.x, dy = b.y - a.y;
    return {(a.x + b.x) / 2 - 0.18 * dy, (a.y + b.y) / 2 + 0.18 * dx};
}

// Moves a rectangle inside `bounds` (left and top edges win when it is larger).
ScreenRect movedInside(ScreenRect r, const ScreenRect& bounds) {
    r.x = std::min(std::max(r.x, bounds.minX()), bounds.maxX() - r.width);
    r.y = std::min(std::max(r.y, bounds.minY()), bounds.maxY() - r.height);
    return r;
}

bool intersectsAny(const ScreenRect& r, const std::vector<ScreenRect>& others) {
    return std::any_of(others.begin(), others.end(), [&r](const ScreenRect& o) { return r.intersects(o); });
}

} // namespace

// Two parabolas meet at u = 0.5 with equal value and slope, so the speed does not jump: 0.25 gives
// 0.125, 0.75 gives 0.875.
double ScreenPointerChoreography::ease(double u) {
    if (std::isnan(u) || u < 0) return 0;
    if (u < 0.5) return 2 * u * u;
    if (u < 1) return 1 - (2 - 2 * u) * (2 - 2 * u) / 2;
    return 1;
}

// An explicit duration is taken unclamped; a path of length 840 takes 840 / 700 = 1.2 s. frame()
// and drawEnd() call this again, so the result must depend on the target alone.
double ScreenPointerChoreography::drawingTime(const Target& target) {
    if (target.duration) return *target.duration;
    if (target.path.size() >= 2) return std::clamp(ScreenDrawingGeometry::length(target.path) / 700, 0.5, 1.4);
    return drawDuration;
}

// A distance of 400 takes 0.38 s; the lower limit applies up to 80 and the upper one from 1280.
// Below 1 there is no glide.
double ScreenPointerChoreography::travelTime(double d) {
    if (d < 1) return 0;
    return std::clamp(d / 4000 + 0.28, 0.3, 0.6);
}

std::vector<ScreenPointerChoreography::Target> ScreenPointerChoreography::targets() const {
    std::vector<Target> out;
    for (const Segment& s : segments_) out.push_back(s.target);
    return out;
}

double ScreenPointerChoreography::endTime() const noexcept { return segments_.empty() ? 0 : segments_.back().end; }

double ScreenPointerChoreography::finishTime() const noexcept {
    return segments_.empty() ? 0 : endTime() + settleDuration;
}

void ScreenPointerChoreography::append(Target target, double time) {
    // The glide leaves from the end of the previous trace. For a circle or rectangle without a
    // path that is the point where the trace began.
    const ScreenPoint from = segments_.empty() ? start_ : pathPoint(segments_.back().target, 1);
    const double lastEnd = segments_.empty() ? 0 : segments_.back().end;
    const ScreenPoint entry = pathPoint(target, 0);
    const double travel = travelTime(distance(from, entry));
    const double draw = drawingTime(target);
    // A target never starts before the previous one has finished its hold.
    const double travelStart = std::max(time, lastEnd);
    const double drawStart = travelStart + travel;
    // With an entry 400 away, time 0 and the default drawing time, drawing starts at 0.38 and the
    // end is 0.98. A second target appended at 0.5 then starts at 0.98.
    const double end = drawStart + draw + holdDuration;
    // The target is moved from here, so entry and draw must be computed before this.
    segments_.push_back(Segment{std::move(target), travelStart, drawStart, end, from, controlPoint(from, entry), entry});
}

// Gives one progress value per segment, in order, while later segments override the pointer. A
// segment that has not begun leaves the pointer alone, so it waits at the end of the previous
// trace, or at start_ before the first glide.
ScreenPointerChoreography::Frame ScreenPointerChoreography::frame(double t) const {
    if (segments_.empty()) return Frame{start_, {}, t >= 0};
    Frame out{start_, {}, false};
    for (const Segment& s : segments_) {
        if (t < s.travelStart) {
            out.progress.push_back(0);
        } else if (t < s.drawStart) {
            out.progress.push_back(0);
            // Without a glide drawStart equals travelStart and this branch is not entered, so the
            // divisor is positive.
            out.pointer = ScreenDrawingGeometry::bezier(s.from, s.control, s.entry,
                                                        ease((t - s.travelStart) / (s.drawStart - s.travelStart)));
        } else {
            const double e = std::min(ease((t - s.drawStart) / drawingTime(s.target)), 1.0);
            out.progress.push_back(e);
            out.pointer = pathPoint(s.target, e);
        }
    }
    const Segment& last = segments_.back();
    if (t >= last.end) {
        const ScreenPoint p = pathPoint(last.target, 1);
        const ScreenPoint q = restPoint(segments_.front().target);
        out.pointer = ScreenDrawingGeometry::bezier(p, controlPoint(p, q), q, ease((t - last.end) / settleDuration));
    }
    out.finished = t >= last.end + settleDuration;
    return out;
}

ScreenPointerChoreography::Frame ScreenPointerChoreography::settledFrame() const {
    if (segments_.empty()) return Frame{start_, {}, true};
    return Frame{restPoint(segments_.front().target), std::vector<double>(segments_.size(), 1.0), true};
}

std::optional<double> ScreenPointerChoreography::drawEnd(int index) const {
    // The time returned below excludes the hold, so it lies holdDuration before the segment's end.
    if (index < 0 || static_cast<std::size_t>(index) >= segments_.size()) return std::nullopt;
    const Segment& s = segments_[static_cast<std::size_t>(index)];
    return s.drawStart + drawingTime(s.target);
}

ScreenPoint ScreenPointerChoreography::restPoint(const Target& target) {
    if (target.rest) return *target.rest;
    return {target.rect.maxX() + 4, target.rect.midY() + 2};
}

ScreenPoint ScreenPointerChoreography::pathPoint(const Target& target, double fraction) {
    // std::clamp would let NaN through. A path of two or more points then takes precedence over
    // circle and rectangle.
    const double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    if (target.path.size() >= 2) return ScreenDrawingGeometry::point(target.path, f);
    const ScreenRect& R = target.rect;
    if (target.circle) {
        // The circle fits the shorter side. It starts at the upper left and, as y points down,
        // runs clockwise once round, so fractions 0 and 1 meet.
        const double r = std::min(R.width, R.height) / 2;
        const double a = f * 2 * std::numbers::pi - 3 * std::numbers::pi / 4;
        return {R.midX() + r * std::cos(a), R.midY() + r * std::sin(a)};
    }
    // The trace starts r to the right of the top-left corner and runs clockwise back to it.
    // Corners stay square: r only shifts the start, by at most half a side.
    const double r = std::min({R.width / 2, R.height / 2, cornerRadius});
    struct Leg {
        ScreenPoint from, to;
        double length;
    };
    const Leg legs[] = {
        {{R.minX() + r, R.minY()}, {R.maxX(), R.minY()}, R.width - r},
        {{R.maxX(), R.minY()}, {R.maxX(), R.maxY()}, R.height},
        {{R.maxX(), R.maxY()}, {R.minX(), R.maxY()}, R.width},
        {{R.minX(), R.maxY()}, {R.minX(), R.minY()}, R.height},
        {{R.minX(), R.minY()}, {R.minX() + r, R.minY()}, r},
    };
    // The legs add up to the perimeter. For 100 by 40 they are 93, 40, 100, 40 and 7; f = 0.5
    // gives 140, which leaves 7 on the third leg, so the point is 7 left of the bottom-right
    // corner.
    double d = f * 2 * (R.width + R.height);
    std::size_t leg = 0;
    while (leg + 1 < std::size(legs) && d > legs[leg].length) d -= legs[leg++].length;
    const Leg& L = legs[leg];
    if (!(L.length > 0)) return L.to;
    const double share = std::min(d / L.length, 1.0);
    return {L.from.x + (L.to.x - L.from.x) * share, L.from.y + (L.to.y - L.from.y) * share};
}

ScreenPointerChoreography::Glide ScreenPointerChoreography::glide(ScreenPoint from, ScreenPoint to, double elapsed) {
    const double d = distance(from, to);
    // travelTime() gives 0 for such a short distance, and the division below needs a positive
    // duration.
    const double duration = d < 1 ? 0.01 : travelTime(d);
    return Glide{ScreenDrawingGeometry::bezier(from, controlPoint(from, to), to, ease(elapsed / duration)),
                 duration <= elapsed};
}

bool ScreenPointerChoreography::clickCompletes(ScreenPoint point, const Target& target) {
    const double margin = target.circle ? 22 : 14;
    return target.rect.outsetBy(margin, margin).contains(point);
}

std::vector<ScreenRect> ScreenPointerChoreography::labelRects(const std::vector<ScreenRect>& targets,
                                                              const std::vector<ScreenSize>& sizes,
                                                              const ScreenRect& bounds) {
    // Growing the targets by 2 keeps labels from touching them; the gaps of 6 and 24 below still
    // clear a label's own target.
    std::vector<ScreenRect> grown;
    for (const ScreenRect& t : targets) grown.push_back(t.outsetBy(2, 2));
    std::vector<ScreenRect> chosen;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const ScreenSize size = i < sizes.size() ? sizes[i] : ScreenSize{120, 22};
        const double w = size.width, h = size.height;
        const ScreenRect& t = targets[i];
        std::vector<ScreenRect> obstacles = grown;
        obstacles.insert(obstacles.end(), chosen.begin(), chosen.end());
        // Tried above, below, right, then left. A target at y = 10 with a label 22 high needs y =
        // -18 above, so with bounds from 0 it goes below.
        const ScreenRect candidates[] = {
            {t.minX(), t.minY() - h - 6, w, h},
            {t.minX(), t.maxY() + 6, w, h},
            {t.maxX() + 24, t.midY() - h / 2, w, h},
            {t.minX() - w - 6, t.midY() - h / 2, w, h},
        };
        std::optional<ScreenRect> pick;
        for (const ScreenRect& c : candidates) {
            if (bounds.contains(c) && !intersectsAny(c, obstacles)) {
                pick = c;
                break;
            }
        }
        chosen.push_back(pick ? *pick : movedInside(candidates[0], bounds));
    }
    return chosen;
}

ScreenRect ScreenPointerChoreography::calloutRect(ScreenPoint p, ScreenSize size, const std::vector<ScreenRect>& avoiding,
                                                  const ScreenRect& bounds, const std::vector<ScreenRect>& target) {
    const double w = size.width, h = size.height;
    // In order of preference: right, below, left, above, further below, further above. The passes
    // that follow repeat this order with weaker demands.
    const ScreenRect candidates[] = {
        {p.x + 19, p.y + 4, w, h},      {p.x - 2, p.y + 24, w, h},      {p.x - w - 10, p.y + 6, w, h},
        {p.x - 4, p.y - h - 10, w, h},  {p.x - 4, p.y + 56, w, h},      {p.x - 4, p.y - h - 50, w, h},
    };
    for (const ScreenRect& c : candidates)
        if (bounds.contains(c) && !intersectsAny(c, avoiding)) return c;
    // A callout over the very thing it points at hides what the step is
    // about: any placement that leaves it uncovered comes first.
    for (const ScreenRect& c : candidates)
        if (bounds.contains(c) && !intersectsAny(c, target)) return c;
    for (const ScreenRect& c : candidates)
        if (bounds.contains(c) && target.empty()) return movedInside(c, bounds);
    // Candidates are now pushed inside the bounds and checked again, because the push itself can
    // move one over the target.
    for (const ScreenRect& c : candidates) {
        const ScreenRect moved = movedInside(c, bounds);
        if (!target.empty() && !intersectsAny(moved, target)) return moved;
    }
    for (const ScreenRect& c : candidates)
        if (bounds.contains(c)) return movedInside(c, bounds);
    return movedInside(candidates[0], bounds);
}

ScreenRect ScreenPointerChoreography::dropGhost(const ScreenRect& source, const ScreenRect& destination) {
    const double w = std::max(source.width, 24.0), h = std::max(source.height, 24.0);
    return {destination.midX() - w / 2, destination.midY() - h / 2, w, h};
}

ScreenRect ScreenPointerChoreography::badgeRect(const ScreenRect& rect, double diameter) {
    // The badge's centre lies a tenth of the diameter outside the corner: with 20 it reaches 12
    // out and 8 in.
    return {rect.minX() - 0.6 * diameter, rect.minY() - 0.6 * diameter, diameter, diameter};
}

ScreenRect ScreenPointerChoreography::badgeRect(const ScreenRect& outline, double diameter, const ScreenRect& text) {
    const ScreenRect badge = badgeRect(outline, diameter);
    if (!badge.intersects(text)) return badge;
    // Clear of the text's top-left corner along one side, whichever is nearer.
    const double shift = std::min(badge.maxX() - text.minX(), badge.maxY() - text.minY());
    // Equal shifts keep the badge on its diagonal. With overlaps of 8 across and 5 down it moves 5
    // each way, until its bottom edge meets the text's top.
    return badge.offsetBy(-shift, -shift);
}

ScreenRect ScreenPointerChoreography::drawingBadgeRect(ScreenPoint first, double side, const ScreenRect& text,
                                                      const std::vector<ScreenRect>& lines) {
    constexpr double offset = 12;
    // A badge on a neighbouring word hides it and reads as part of it.
    const auto clear = [&](const ScreenRect& badge) {
        return !badge.intersects(text) &&
               std::none_of(lines.begin(), lines.end(), [&](const ScreenRect& l) { return badge.intersects(l); });
    };
    auto centredAt = [side](double x, double y) { return ScreenRect{x - side / 2, y - side / 2, side, side}; };
    const ScreenRect corners[] = {
        centredAt(first.x - offset, first.y - offset),
        centredAt(first.x + offset, first.y - offset),
        centredAt(first.x - offset, first.y + offset),
        centredAt(first.x + offset, first.y + offset),
    };
    for (const ScreenRect& badge : corners)
        if (clear(badge)) return badge;
    // Every corner on text: the nearest free spot around the first point,
    // beside the line or between lines, searched in half-badge steps.
    if (!lines.empty()) {
        constexpr int reach = 12; // steps each way: about a hundred points
        // The sideways searches further down advance by this step, so side must be greater than 0.
        const double step = side / 2;
        std::optional<ScreenRect> nearest;
        double best = 0;
        for (int i = -reach; i <= reach; ++i)
            for (int j = -reach; j <= reach; ++j) {
                const ScreenRect badge = centredAt(first.x - offset + i * step, first.y - offset + j * step);
                const double d = std::hypot(i, j);
                // The cheap distance test comes first and spares the text checks. On a tie the
                // earlier spot stays, further left or higher up.
                if ((!nearest || d < best) && clear(badge)) nearest = badge, best = d;
            }
        if (nearest) return *nearest;
        // A block of text all round: outside its lines, level with where the
        // badge would go, on the nearer side (never off the display's left).
        const ScreenRect& preferred = corners[0];
        std::optional<ScreenRect> left, right;
        for (double x = preferred.minX(); x >= 0 && !left; x -= step)
            if (const ScreenRect b{x, preferred.minY(), side, side}; clear(b)) left = b;
        double end = text.maxX();
        for (const ScreenRect& l : lines) end = std::max(end, l.maxX());
        // end is the furthest right edge of the text and the lines, so the extra step lets the
        // search reach a square past them.
        for (double x = preferred.minX(); x <= end + step && !right; x += step)
            if (const ScreenRect b{x, preferred.minY(), side, side}; clear(b)) right = b;
        // The shorter move wins, and a tie goes to the left.
        if (left && (!right || preferred.minX() - left->minX() <= right->minX() - preferred.minX())) return *left;
        if (right) return *right;
    }
    const ScreenRect& badge = corners[0];
    const double shift = std::min(badge.maxX() - text.minX(), badge.maxY() - text.minY());
    return badge.offsetBy(-shift, -shift);
}

} // namespace nimbra
