/*
 * Resolved pointer targets become markers in the coordinates of one display's view, and this code
 * also measures callout bubbles and lists the areas a callout has to avoid. marker() is the entry
 * point: a target without an anchor gets a zero rectangle, a described diagram is laid out, other
 * drawings go through drawing(), and the rest is boxed directly. Normalised boxes pass through
 * placed() on the way, which clips them to the display and turns y downwards. occupied() later
 * works from the finished marker and its outline(). No state is kept here between calls.
 */
#include "adapters/guidance/ScreenPointerMarker.hpp"

#include <algorithm>
#include <cmath>

#include "adapters/guidance/ScreenDrawingGeometry.hpp"
#include "adapters/guidance/ScreenPointerChoreography.hpp"
#include "adapters/guidance/ScreenPointerMatcher.hpp"

namespace nimbra {

namespace {

using Kind = ScreenPointerActionKind;

// The whole part of a coordinate as text, truncated toward zero ("-0" never
// appears).
std::string wholePart(double value) {
    double t = std::trunc(value);
    if (t == 0) t = 0;
    // Casting NaN, infinity or a value beyond the range of long long is undefined, so those take
    // the floating-point to_string below, which prints six decimals.
    if (std::isfinite(t) && std::abs(t) < 1e15) return std::to_string(static_cast<long long>(t));
    return std::to_string(t);
}

ScreenRect squareAround(ScreenPoint centre, double side) {
    return {centre.x - side / 2, centre.y - side / 2, side, side};
}

// One short side is enough: 100 by 5 is small, while 8 by 8 is not.
bool isSmall(const ScreenRect& r) {
    return r.width < ScreenPointerMarkerPlacement::smallestSide || r.height < ScreenPointerMarkerPlacement::smallestSide;
}

// A normalised rectangle in view coordinates; nothing when it has no area on
// the display.
std::optional<ScreenRect> placed(const ScreenRect& normalized, const ScreenRect& frame) {
    // On a display 1000 by 800 at the origin, {0.5, 0.5, 0.25, 0.25} becomes {500, 400, 250, 200}
    // on screen and {500, 200, 250, 200} in the view.
    const ScreenRect screen = ScreenPointerGeometry::screenRect(normalized, frame);
    if (screen.isNull()) return std::nullopt;
    return ScreenPointerGeometry::viewRect(screen, frame);
}

ScreenPointerMarker base(const ScreenPointerTarget& target) {
    ScreenPointerMarker m;
    m.step = target.step;
    m.label = target.label;
    m.hint = target.hint;
    m.kind = target.kind;
    return m;
}

std::optional<ScreenPointerMarker> diagramMarker(const ScreenPointerTarget& target, const ScreenRect& frame,
                                                 const std::optional<ScreenRect>& visible,
                                                 const std::vector<ScreenRect>& obstacles,
                                                 const ScreenTextMeasure& measure) {
    namespace P = ScreenPointerMarkerPlacement;
    // The caller must have checked that `diagram` is set; marker() does so before it calls.
    const ScreenDiagramSpec& description = *target.diagram;
    const ScreenRect display{0, 0, frame.width, frame.height};
    // The visible part of the display, inset.
    const ScreenRect bounds = visible.value_or(display).intersection(display).insetBy(P::diagramInsetX, P::diagramInsetY);
    // The region the answer named, as a hint.
    std::optional<ScreenRect> hint;
    if (description.region) hint = placed(*description.region, frame);
    // The text on screen, which the diagram should not cover.
    std::vector<ScreenRect> text;
    for (const ScreenRect& box : description.textBoxes)
        if (auto r = placed(box, frame)) text.push_back(*r);
    auto layout = ScreenDiagramLayout::make(description, bounds, obstacles, hint, text, measure);
    if (!layout) return std::nullopt;
    ScreenPointerMarker m = base(target);
    m.rect = layout->frame;
    m.kind = Kind::draw;
    m.shape = ScreenDrawingShape::diagram;
    m.drawPath = layout->route;
    // Moving the layout comes last, because `rect` and `drawPath` are copied out of it first.
    m.diagram = std::move(*layout);
    return m;
}

} // namespace

std::string ScreenPointerMarker::id() const {
    return std::to_string(step) + "-" + label + "-" + wholePart(rect.minX()) + "-" + wholePart(rect.minY());
}

ScreenRect ScreenPointerMarker::outline() const {
    if (approximate || kind == Kind::draw || kind == Kind::scroll || kind == Kind::key || kind == Kind::wait)
        return rect;
    return rect.outsetBy(outlineMargin, outlineMargin);
}

ScreenPointerMarker ScreenPointerMarker::translated(double dx, double dy, const ScreenRect& bounds) const {
    // Each field that holds a position has to be shifted below; one left out would stay at the old
    // place while the rest of the marker moves.
    ScreenPointerMarker m = *this;
    m.rect = rect.offsetBy(dx, dy);
    if (destination) m.destination = destination->offsetBy(dx, dy);
    if (sourceRect) m.sourceRect = sourceRect->offsetBy(dx, dy);
    if (destinationRect) m.destinationRect = destinationRect->offsetBy(dx, dy);
    for (ScreenRect& box : m.textBoxes) box = box.offsetBy(dx, dy);
    for (ScreenPoint& p : m.drawPath) p = {p.x + dx, p.y + dy};
    if (diagram) m.diagram = diagram->offsetBy(dx, dy);
    // Assigned afresh rather than combined with the old value, so a marker that moves back into
    // `bounds` shows again. Only `rect` counts: a destination still in view does not keep the
    // marker visible.
    m.hidden = !m.rect.intersects(bounds);
    return m;
}

ScreenSize ScreenPointerCallout::size(const ScreenPointerCallout& callout, const ScreenTextMeasure& measure) {
    // The last argument selects the heavier weight used for the instruction; the note is measured
    // with false.
    const double t = measure(callout.text, textFontSize, true);
    double width = 0;
    if (callout.note) {
        // With a note: as wide as the wider line, within the maximum.
        const double n = measure(*callout.note, noteFontSize, false);
        width = std::min(std::max(t, n) + sidePadding, maximumWidth);
    } else {
        // Empty text leaves just the padding, 60. A text of 250 gives 310 on one line; a text of
        // 270 would need 330, so it is held at 320 and takes two lines, 46 high, or 62 with a
        // note.
        width = t > 0 ? std::min(t + sidePadding, maximumWidth) : sidePadding;
    }
    // A text wider than the maximum takes two lines.
    double height = t + sidePadding > maximumWidth ? twoLineHeight : oneLineHeight;
    if (callout.note) height += noteHeight;
    return {width, height};
}

namespace ScreenPointerMarkerPlacement {

std::optional<ScreenPointerMarker> marker(const ScreenPointerTarget& target, const ScreenRect& frame,
                                          const std::optional<ScreenRect>& visible,
                                          const std::vector<ScreenRect>& obstacles, const ScreenTextMeasure& measure) {
    // Key and wait steps have no place on the screen.
    if (!target.anchored()) {
        // The marker still carries step, label, hint and kind, so the instruction is not lost
        // although there is nothing to outline.
        ScreenPointerMarker m = base(target);
        m.rect = ScreenRect{0, 0, 0, 0};
        return m;
    }
    // Drawings.
    if (target.kind == Kind::draw && target.shape) {
        // A diagram shape without a description does not enter here and is handled by drawing()
        // below.
        if (*target.shape == ScreenDrawingShape::diagram && target.diagram)
            return diagramMarker(target, frame, visible, obstacles, measure);
        return drawing(target, *target.shape, frame);
    }
    // Everything else, a shapeless draw included.
    const auto view = placed(target.box, frame);
    // A target with no area on the display yields no marker, whereas a destination off the display
    // is merely left unset further down.
    if (!view) return std::nullopt;
    const ScreenPoint c = view->center();
    ScreenPointerMarker m = base(target);
    // Scroll is tested before `approximate`, so an approximate scroll step also gets the 2-point
    // square around its centre.
    if (target.kind == Kind::scroll) m.rect = squareAround(c, scrollSide);
    else if (target.approximate) m.rect = squareAround(c, approximateSide);
    else m.rect = *view;
    if (target.destination) {
        if (const auto d = placed(*target.destination, frame))
            m.destination = isSmall(*d) ? squareAround(d->center(), approximateSide) : *d;
    }
    // An exact mark remembers its box and its label as the anchor text. An approximate one has
    // just a square of fixed size around the centre, so it gets neither.
    if (target.kind == Kind::mark && !target.approximate) {
        m.sourceRect = m.rect;
        m.anchorTexts = {target.label};
    }
    m.approximate = target.approximate;
    m.direction = target.direction;
    return m;
}

std::optional<ScreenPointerMarker> drawing(const ScreenPointerTarget& target, ScreenDrawingShape shape,
                                           const ScreenRect& frame) {
    const double W = frame.width, H = frame.height;
    // The points in display pixels, y downwards.
    ScreenDrawingGeometry::Path points;
    // Normalised y runs upwards, hence 1 - y: on a display 1000 by 800, (0.25, 0.75) lands at
    // (250, 200).
    for (const ScreenPoint& p : target.points) points.push_back({W * p.x, H * (1 - p.y)});
    // What is drawn around: the sketch's points, else the target's rectangle.
    ScreenRect source;
    if (shape == ScreenDrawingShape::sketch) {
        // A single point gives no line to draw.
        if (points.size() < 2) return std::nullopt;
        source = ScreenDrawingGeometry::bounds(points);
    } else {
        const auto view = placed(target.box, frame);
        if (!view) return std::nullopt;
        // Approximate or tiny boxes are widened to a 28-point square about the same centre, so the
        // path has something of a reasonable size to go around.
        source = target.approximate || isSmall(*view) ? squareAround(view->center(), drawingAnchorSide) : *view;
    }
    std::optional<ScreenRect> destination;
    if (target.destination) {
        // A destination off the display is dropped; the drawing stays.
        if (const auto d = placed(*target.destination, frame))
            destination = isSmall(*d) ? squareAround(d->center(), drawingAnchorSide) : *d;
    }
    ScreenDrawingGeometry::Path path = ScreenDrawingGeometry::path(shape, source, destination, points);
    if (path.size() < 2) return std::nullopt;
    ScreenPointerMarker m = base(target);
    // The bounds have to be taken before `path` is moved into the marker below.
    m.rect = ScreenDrawingGeometry::bounds(path).outsetBy(drawingMargin, drawingMargin);
    m.kind = Kind::draw;
    m.shape = shape;
    m.drawPath = std::move(path);
    m.sourceRect = source;
    m.destinationRect = destination;
    m.anchorTexts = target.anchorTexts;
    for (const ScreenRect& box : target.textBoxes)
        if (const auto view = placed(box, frame)) m.textBoxes.push_back(*view);
    return m;
}

std::vector<ScreenRect> occupied(const ScreenPointerMarker& marker) {
    std::vector<ScreenRect> out;
    const ScreenRect outline = marker.outline();
    // The marker's outline, with a margin.
    out.push_back(outline.outsetBy(occupiedMargin, occupiedMargin));
    // Its number badge; a scroll cue has none.
    if (marker.kind != Kind::scroll)
        out.push_back(ScreenPointerChoreography::badgeRect(outline, badgeDiameter, marker.rect));
    // The destination and the way to it.
    if (marker.destination) {
        // drawing() leaves `destination` unset and uses `destinationRect`, so drawings add no
        // corridor; their whole path already lies inside `rect`.
        const ScreenRect& d = *marker.destination;
        out.push_back(d.outsetBy(destinationMargin, destinationMargin));
        const ScreenPoint a = outline.center(), b = d.center();
        // The corridor is the box spanned by the two centres. For a level drag from (100, 50) to
        // (300, 50) it has no height, and the margin makes it 220 by 20.
        out.push_back(ScreenRect{std::min(a.x, b.x), std::min(a.y, b.y), std::abs(a.x - b.x), std::abs(a.y - b.y)}.outsetBy(
            corridorMargin, corridorMargin));
    }
    // The scroll cue.
    if (marker.kind == Kind::scroll) out.push_back(squareAround(marker.rect.center(), scrollCueSide));
    return out;
}

} // namespace ScreenPointerMarkerPlacement

} // namespace nimbra
